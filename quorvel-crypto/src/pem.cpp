/*
 * Writes and reads PEM text through OpenSSL's in-memory BIOs. Writing wraps one DER value in a
 * labelled block. Reading walks the text block by block and keeps the decoded bytes of the blocks
 * whose label matches. Results are copied out before OpenSSL's buffers are released.
 */
#include "quorvel/crypto/pem.h"

#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/openssl_ptr.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

namespace quorvel::crypto {
namespace {

struct OpensslFree {
  void operator()(void* pointer) const { OPENSSL_free(pointer); }
};
using OpensslText = std::unique_ptr<char, OpensslFree>;
using OpensslData = std::unique_ptr<unsigned char, OpensslFree>;

} // namespace

std::string pem_block(std::string_view label, base::ByteView der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  const std::string name(label);
  PEM_write_bio(bio.get(), name.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The bytes still belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<std::size_t>(length));
}

base::Result<std::vector<base::Bytes>> read_pem_blocks(std::string_view text,
                                                       std::string_view label) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::vector<base::Bytes> blocks;
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &length) != 1) {
      // The end of the text reads as "no start line"; anything else is a broken block.
      const unsigned long last = ERR_peek_last_error();
      if (ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        // Left in place, the end-of-text entry would stay in the thread's error queue and could be
        // taken for the cause of a later failure.
        ERR_clear_error();
        return blocks;
      }
      return openssl_error(base::ErrorKind::InvalidData);
    }
    // Owned from here on, so the three buffers are freed each round, whether the block is kept or
    // skipped.
    const OpensslText name(raw_name);
    const OpensslText header(raw_header);
    const OpensslData data(raw_data);
    if (label == name.get()) {
      blocks.emplace_back(data.get(), data.get() + length);
    }
  }
}

} // namespace quorvel::crypto
