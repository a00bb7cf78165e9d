/*
 * Implements the OpenSSL provider callbacks that let libssl use X25519MLKEM768 as a TLS 1.3 key
 * exchange group. The init function hands OpenSSL a table with two entries: one announces the
 * group to libssl, the other returns the key management and KEM tables. A key object comes from
 * the generation calls, gets the peer's share through a parameter on the server, and is then
 * borrowed by a KEM context for a single kind of operation. The cryptography itself is done by
 * hybrid_kem, and its errors are put on OpenSSL's queue here. Objects pass to OpenSSL as raw
 * pointers and are deleted in the matching free callbacks.
 */
#include "hybrid_group_provider.h"

#include "hybrid_kem.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/proverr.h>
#include <openssl/tls1.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::crypto {
namespace {

constexpr const char* GROUP_NAME = "X25519MLKEM768";
// OpenSSL's tables need a C string, so the name is repeated above; this stops the build if it
// drifts from the public constant.
static_assert(std::string_view(GROUP_NAME) == X25519MLKEM768_GROUP_NAME);
constexpr const char* ALGORITHM_PROPERTIES = "provider=quorvel-hybrid-group";
// Reported twice, by the key manager and in the TLS group description, so both give the same
// strength.
constexpr unsigned SECURITY_BITS = 192;

// What the key manager hands libssl: on the client, its own key pair from keygen; on the
// server, an empty key from paramgen into which the client's share is set.
struct GroupKey {
  // When this is set, `share` is its public part: keymgmt_gen fills both, and keymgmt_set_params
  // clears this one when it stores a peer's share.
  std::optional<HybridKeyPair> own;
  // The client share: ours after keygen, the peer's once the server sets it.
  std::optional<HybridClientShare> share;
};

// Carries the caller's selection from keymgmt_gen_init to keymgmt_gen, which does not receive it.
struct GenerationContext {
  bool key_pair = false;
};

// What the init call found in the key, borrowed from the EVP_PKEY that libssl keeps alive
// through the operation.
struct KemContext {
  // Each init call sets just one of these two pointers. The other stays null, which is how
  // kem_encapsulate and kem_decapsulate notice that their own init was not called.
  const HybridClientShare* peer_share = nullptr; // for encapsulation
  const HybridKeyPair* own = nullptr;            // for decapsulation
};

// Puts a refusal on OpenSSL's error queue, where libssl and our openssl_error find it.
int refuse(int reason, const char* what) {
  // The text goes in as an argument to "%s", so a percent sign in a message is not read as a
  // format. The result is 0, OpenSSL's failure value, so callers can return it directly.
  ERR_raise_data(ERR_LIB_PROV, reason, "X25519MLKEM768: %s", what);
  return 0;
}
int refuse(int reason, const base::Error& error) {
  ERR_raise_data(ERR_LIB_PROV, reason, "X25519MLKEM768: %s", error.chain_text().c_str());
  return 0;
}

// OpenSSL calls us through C function pointers; nothing may unwind through it.
template <class R, class Body> R guarded(R on_failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    ERR_raise_data(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR, "X25519MLKEM768: unexpected exception");
    return on_failure;
  }
}

// ---- key management

OSSL_FUNC_keymgmt_free_fn keymgmt_free;
// Declaring the callbacks with OpenSSL's own function types ties the definitions below to the
// expected signatures. entry() casts the type away later, so the compiler has no other chance to
// compare them.
OSSL_FUNC_keymgmt_has_fn keymgmt_has;
OSSL_FUNC_keymgmt_gen_init_fn keymgmt_gen_init;
OSSL_FUNC_keymgmt_gen_set_params_fn keymgmt_gen_set_params;
OSSL_FUNC_keymgmt_gen_settable_params_fn keymgmt_gen_settable_params;
OSSL_FUNC_keymgmt_gen_fn keymgmt_gen;
OSSL_FUNC_keymgmt_gen_cleanup_fn keymgmt_gen_cleanup;
OSSL_FUNC_keymgmt_get_params_fn keymgmt_get_params;
OSSL_FUNC_keymgmt_gettable_params_fn keymgmt_gettable_params;
OSSL_FUNC_keymgmt_set_params_fn keymgmt_set_params;
OSSL_FUNC_keymgmt_settable_params_fn keymgmt_settable_params;

// Takes back the pointer that keymgmt_gen released; a null key leaves nothing to delete.
void keymgmt_free(void* key) {
  // Its destructor zeroes the ML-KEM secret; OpenSSL zeroes the X25519 one.
  std::unique_ptr<GroupKey> owned(static_cast<GroupKey*>(key));
}

// Answers 1 only if the parts named in `selection` are there. Bits other than private and public
// are not looked at, so an empty key from paramgen passes for domain parameters but fails for the
// public key until a share is set.
int keymgmt_has(const void* key_data, int selection) {
  const auto* key = static_cast<const GroupKey*>(key_data);
  if (key == nullptr) {
    return 0;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->own) {
    return 0;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->share) {
    return 0;
  }
  return 1;
}

int keymgmt_gen_set_params(void*, const OSSL_PARAM params[]) {
  const OSSL_PARAM* group = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  // Naming the group is optional, since this key manager serves just one; a name that is given
  // must match.
  if (group == nullptr) {
    return 1;
  }
  const char* name = nullptr;
  if (OSSL_PARAM_get_utf8_string_ptr(group, &name) != 1 || std::strcmp(name, GROUP_NAME) != 0) {
    return refuse(PROV_R_INVALID_CURVE, "unknown group name");
  }
  return 1;
}

void* keymgmt_gen_init(void*, int selection, const OSSL_PARAM params[]) {
  return guarded(static_cast<void*>(nullptr), [&]() -> void* {
    if (keymgmt_gen_set_params(nullptr, params) != 1) {
      return nullptr;
    }
    // libssl asks for a key pair on the client and for domain parameters only (an empty key
    // for the peer's share) on the server.
    auto context = std::make_unique<GenerationContext>();
    // SELECT_KEYPAIR combines the private and public bits, and either one asks for a full pair. A
    // selection with only parameter bits leaves this false.
    context->key_pair = (selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0;
    // OpenSSL holds the pointer from here and returns it through keymgmt_gen_cleanup.
    return context.release();
  });
}

const OSSL_PARAM* keymgmt_gen_settable_params(void*, void*) {
  // The descriptor lists in this file are static because OpenSSL reads them after the function has
  // returned.
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
  return settable;
}

void* keymgmt_gen(void* generation, OSSL_CALLBACK*, void*) {
  return guarded(static_cast<void*>(nullptr), [&]() -> void* {
    auto key = std::make_unique<GroupKey>();
    // Without a key pair request the new key stays empty: this is the server's key, waiting for
    // keymgmt_set_params.
    if (static_cast<GenerationContext*>(generation)->key_pair) {
      base::Result<HybridKeyPair> pair = HybridKeyPair::generate();
      if (!pair) {
        refuse(ERR_R_INTERNAL_ERROR, pair.error());
        return nullptr;
      }
      // The share must be computed before the next line moves the pair away.
      key->share = pair->client_share();
      key->own.emplace(std::move(*pair));
    }
    return key.release();
  });
}

void keymgmt_gen_cleanup(void* generation) {
  std::unique_ptr<GenerationContext> owned(static_cast<GenerationContext*>(generation));
}

int keymgmt_get_params(void* key_data, OSSL_PARAM params[]) {
  const auto* key = static_cast<const GroupKey*>(key_data);
  // OpenSSL passes the parameters it wants filled. One that is not in the list is skipped, so a
  // request for the size alone does not need a share.
  OSSL_PARAM* param = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS);
  if (param != nullptr && OSSL_PARAM_set_int(param, SECURITY_BITS) != 1) {
    return 0;
  }
  param = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE);
  // The maximum size is that of the server share, 1120 bytes, because this is the longest output
  // the KEM operations write.
  if (param != nullptr && OSSL_PARAM_set_int(param, X25519MLKEM768_SERVER_SHARE_BYTES) != 1) {
    return 0;
  }
  param = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (param != nullptr) {
    if (!key->share) {
      return refuse(PROV_R_NOT_A_PUBLIC_KEY, "the key has no public share yet");
    }
    // If the caller's parameter has no buffer, OpenSSL only records the needed size and reports
    // success, so a first call can be used to learn the length.
    if (OSSL_PARAM_set_octet_string(param, key->share->data(), key->share->size()) != 1) {
      return 0;
    }
  }
  return 1;
}

const OSSL_PARAM* keymgmt_gettable_params(void*) {
  static const OSSL_PARAM gettable[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return gettable;
}

int keymgmt_set_params(void* key_data, const OSSL_PARAM params[]) {
  auto* key = static_cast<GroupKey*>(key_data);
  const OSSL_PARAM* param = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (param == nullptr) {
    return 1;
  }
  const void* data = nullptr;
  std::size_t length = 0;
  // This yields a pointer into the caller's parameter, not a copy, so the bytes are copied into
  // the key further down.
  if (OSSL_PARAM_get_octet_string_ptr(param, &data, &length) != 1) {
    return 0;
  }
  // A share of the wrong size ends the handshake with illegal_parameter. The halves are
  // checked when the server encapsulates to them.
  if (length != X25519MLKEM768_CLIENT_SHARE_BYTES) {
    return refuse(PROV_R_INVALID_KEY_LENGTH, "client share of the wrong size");
  }
  HybridClientShare share;
  std::memcpy(share.data(), data, share.size());
  // A key pair left in place would no longer belong to the new share. After this the key can be
  // used to encapsulate but not to decapsulate.
  key->own.reset();
  key->share = share;
  return 1;
}

const OSSL_PARAM* keymgmt_settable_params(void*) {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return settable;
}

// ---- KEM

OSSL_FUNC_kem_newctx_fn kem_newctx;
OSSL_FUNC_kem_freectx_fn kem_freectx;
OSSL_FUNC_kem_encapsulate_init_fn kem_encapsulate_init;
OSSL_FUNC_kem_encapsulate_fn kem_encapsulate;
OSSL_FUNC_kem_decapsulate_init_fn kem_decapsulate_init;
OSSL_FUNC_kem_decapsulate_fn kem_decapsulate;

void* kem_newctx(void*) {
  return guarded(static_cast<void*>(nullptr),
                 [] { return static_cast<void*>(std::make_unique<KemContext>().release()); });
}

// Deletes only the context. The share or key pair it points to belongs to the GroupKey.
void kem_freectx(void* context) {
  std::unique_ptr<KemContext> owned(static_cast<KemContext*>(context));
}

int kem_encapsulate_init(void* context, void* key_data, const OSSL_PARAM[]) {
  const auto* key = static_cast<const GroupKey*>(key_data);
  if (key == nullptr || !key->share) {
    return refuse(PROV_R_NOT_A_PUBLIC_KEY, "encapsulation needs the peer's share");
  }
  // Points into the key itself, so the key must stay alive and keep its share until
  // kem_encapsulate has run.
  static_cast<KemContext*>(context)->peer_share = &*key->share;
  return 1;
}

int kem_decapsulate_init(void* context, void* key_data, const OSSL_PARAM[]) {
  const auto* key = static_cast<const GroupKey*>(key_data);
  if (key == nullptr || !key->own) {
    return refuse(PROV_R_NOT_A_PRIVATE_KEY, "decapsulation needs our own key pair");
  }
  // Borrowed in the same way: freeing the key or setting a new share on it would leave this
  // pointer dangling.
  static_cast<KemContext*>(context)->own = &*key->own;
  return 1;
}

// The server's step: the output is its key share, the secret feeds the TLS key schedule.
// libssl first calls with `out` null to learn both sizes.
int kem_encapsulate(void* context, unsigned char* out, std::size_t* out_length,
                    unsigned char* secret, std::size_t* secret_length) {
  return guarded(0, [&] {
    if (out == nullptr) {
      if (out_length != nullptr) {
        *out_length = X25519MLKEM768_SERVER_SHARE_BYTES;
      }
      if (secret_length != nullptr) {
        *secret_length = X25519MLKEM768_SHARED_SECRET_BYTES;
      }
      return 1;
    }
    // The lengths carry the buffer capacity in and the written size out. A capacity of 1119 for
    // the share is refused, while 1200 is accepted and comes back as 1120.
    if (out_length == nullptr || *out_length < X25519MLKEM768_SERVER_SHARE_BYTES ||
        secret == nullptr || secret_length == nullptr ||
        *secret_length < X25519MLKEM768_SHARED_SECRET_BYTES) {
      return refuse(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "encapsulation buffers too small");
    }
    const HybridClientShare* peer_share = static_cast<KemContext*>(context)->peer_share;
    if (peer_share == nullptr) {
      return refuse(ERR_R_INTERNAL_ERROR, "encapsulation was not initialised");
    }
    // This is where the two halves of the client's share are checked, so a malformed share from
    // the peer shows up as PROV_R_INVALID_KEY.
    base::Result<HybridEncapsulation> encapsulation = hybrid_encapsulate(*peer_share);
    if (!encapsulation) {
      return refuse(PROV_R_INVALID_KEY, encapsulation.error());
    }
    // Both outputs are written only after the whole exchange has succeeded, so a refusal leaves
    // the caller's buffers and lengths as they were.
    std::memcpy(out, encapsulation->server_share.data(), X25519MLKEM768_SERVER_SHARE_BYTES);
    std::memcpy(secret, encapsulation->shared_secret.data(), X25519MLKEM768_SHARED_SECRET_BYTES);
    *out_length = X25519MLKEM768_SERVER_SHARE_BYTES;
    *secret_length = X25519MLKEM768_SHARED_SECRET_BYTES;
    return 1;
  });
}

// The client's step: `in` is the server's share, `out` receives the secret.
int kem_decapsulate(void* context, unsigned char* out, std::size_t* out_length,
                    const unsigned char* in, std::size_t in_length) {
  return guarded(0, [&] {
    if (out == nullptr) {
      if (out_length != nullptr) {
        *out_length = X25519MLKEM768_SHARED_SECRET_BYTES;
      }
      return 1;
    }
    // As in encapsulation, the length is the capacity on entry and is replaced by the secret's
    // size on success.
    if (out_length == nullptr || *out_length < X25519MLKEM768_SHARED_SECRET_BYTES) {
      return refuse(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "decapsulation buffer too small");
    }
    const HybridKeyPair* own = static_cast<KemContext*>(context)->own;
    if (own == nullptr) {
      return refuse(ERR_R_INTERNAL_ERROR, "decapsulation was not initialised");
    }
    // The length of `in` is not checked here because hybrid_decapsulate refuses a share of the
    // wrong size before it splits it.
    base::Result<HybridSecret> shared = hybrid_decapsulate(*own, base::ByteView(in, in_length));
    if (!shared) {
      return refuse(PROV_R_INVALID_KEY, shared.error());
    }
    std::memcpy(out, shared->data(), X25519MLKEM768_SHARED_SECRET_BYTES);
    *out_length = X25519MLKEM768_SHARED_SECRET_BYTES;
    return 1;
  });
}

// ---- provider

template <class Function> OSSL_DISPATCH entry(int id, Function* function) {
  // Dispatch tables hold one generic function pointer type, and OpenSSL casts each entry back
  // according to its id. An id paired with the wrong function would still compile and then be
  // called with the wrong arguments.
  return {id, reinterpret_cast<void (*)()>(function)};
}

const OSSL_ALGORITHM* query_operation(void*, int operation, int* no_cache) {
  // Built on first use rather than at load time, so no global needs a constructor.
  static const OSSL_DISPATCH keymgmt[] = {
      entry(OSSL_FUNC_KEYMGMT_FREE, keymgmt_free),
      entry(OSSL_FUNC_KEYMGMT_HAS, keymgmt_has),
      entry(OSSL_FUNC_KEYMGMT_GEN_INIT, keymgmt_gen_init),
      entry(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, keymgmt_gen_set_params),
      entry(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, keymgmt_gen_settable_params),
      entry(OSSL_FUNC_KEYMGMT_GEN, keymgmt_gen),
      entry(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, keymgmt_gen_cleanup),
      entry(OSSL_FUNC_KEYMGMT_GET_PARAMS, keymgmt_get_params),
      entry(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, keymgmt_gettable_params),
      entry(OSSL_FUNC_KEYMGMT_SET_PARAMS, keymgmt_set_params),
      entry(OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, keymgmt_settable_params),
      {0, nullptr},
  };
  static const OSSL_DISPATCH kem[] = {
      entry(OSSL_FUNC_KEM_NEWCTX, kem_newctx),
      entry(OSSL_FUNC_KEM_FREECTX, kem_freectx),
      entry(OSSL_FUNC_KEM_ENCAPSULATE_INIT, kem_encapsulate_init),
      entry(OSSL_FUNC_KEM_ENCAPSULATE, kem_encapsulate),
      entry(OSSL_FUNC_KEM_DECAPSULATE_INIT, kem_decapsulate_init),
      entry(OSSL_FUNC_KEM_DECAPSULATE, kem_decapsulate),
      {0, nullptr},
  };
  // The algorithm lists tie the group name to the dispatch tables above. The all-null row ends a
  // list, as the zero id ends a dispatch table.
  static const OSSL_ALGORITHM keymgmt_algorithms[] = {
      {GROUP_NAME, ALGORITHM_PROPERTIES, keymgmt, "X25519 with ML-KEM-768"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  static const OSSL_ALGORITHM kem_algorithms[] = {
      {GROUP_NAME, ALGORITHM_PROPERTIES, kem, "X25519 with ML-KEM-768"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  *no_cache = 0;
  // The answer for an operation does not change, so OpenSSL may cache it. Null tells OpenSSL that
  // this provider does not offer the operation.
  switch (operation) {
  case OSSL_OP_KEYMGMT:
    return keymgmt_algorithms;
  case OSSL_OP_KEM:
    return kem_algorithms;
  default:
    return nullptr;
  }
}

int get_capabilities(void*, const char* capability, OSSL_CALLBACK* callback, void* argument) {
  // An unknown capability is not an error: the provider reports success without calling back,
  // meaning it has nothing to list.
  if (std::strcmp(capability, "TLS-GROUP") != 0) {
    return 1;
  }
  // libssl reads these with exact types: the id, bits and KEM flag as unsigned, the version
  // bounds as int. The group's name, internal name and key-manager name are all GROUP_NAME,
  // because libssl requires the key manager to come from this same provider.
  static const unsigned group_id = X25519MLKEM768_GROUP_ID;
  static const unsigned security_bits = SECURITY_BITS;
  static const unsigned is_kem = 1;
  static const int min_tls = TLS1_3_VERSION;
  // Zero means no upper TLS version, and -1 in both DTLS bounds keeps the group out of DTLS.
  static const int max_tls = 0;
  static const int no_dtls = -1;
  auto* name = const_cast<char*>(GROUP_NAME);
  static const OSSL_PARAM group[] = {
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, name, std::strlen(GROUP_NAME)),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, name,
                             std::strlen(GROUP_NAME)),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, name, std::strlen(GROUP_NAME)),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, const_cast<unsigned*>(&group_id)),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS,
                      const_cast<unsigned*>(&security_bits)),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, const_cast<unsigned*>(&is_kem)),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, const_cast<int*>(&min_tls)),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, const_cast<int*>(&max_tls)),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, const_cast<int*>(&no_dtls)),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, const_cast<int*>(&no_dtls)),
      OSSL_PARAM_END,
  };
  // libssl expects one callback per group. There is one group here, so the callback's result is
  // also the result of this function.
  return callback(group, argument);
}

} // namespace

int hybrid_group_provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*,
                               const OSSL_DISPATCH** out, void** provider_context) {
  // OpenSSL keeps using this table after init returns, so it has to be static. It has no teardown
  // entry, as there is no provider context to free.
  static const OSSL_DISPATCH provider[] = {
      entry(OSSL_FUNC_PROVIDER_QUERY_OPERATION, query_operation),
      entry(OSSL_FUNC_PROVIDER_GET_CAPABILITIES, get_capabilities),
      {0, nullptr},
  };
  *out = provider;
  // Every object the provider makes carries its own state, so no context is needed.
  *provider_context = nullptr;
  return 1;
}

} // namespace quorvel::crypto
