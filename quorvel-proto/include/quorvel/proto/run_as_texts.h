#pragma once
// The Windows accounts and program names of the run-as policy as people type them, and the
// text by which the app shows an account.
//
// A text typed on the accounts page and a text stored in the policy are held to one rule: the
// policy check compares the stored account with the normal form given here.

#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::proto {

// The two service accounts, in the form the policy keeps them.
inline constexpr std::string_view NETWORK_SERVICE_ACCOUNT = "NT AUTHORITY\\NETWORK SERVICE";
inline constexpr std::string_view LOCAL_SERVICE_ACCOUNT = "NT AUTHORITY\\LOCAL SERVICE";

inline constexpr std::size_t MAX_ACCOUNT_TEXT_LEN = 256;
inline constexpr std::size_t MAX_ACCOUNT_DOMAIN_LEN = 255;
inline constexpr std::size_t MAX_ACCOUNT_NAME_LEN = 104;

inline constexpr std::string_view NAME_AN_ACCOUNT =
    "name an account, such as CORP\\name, .\\name or name@corp.example";
// "{}" is the trimmed text in double quotes, with its escapes (`base::quoted_text`), so that a
// control character or a stray quote shows as what it is.
inline constexpr std::string_view NOT_A_WINDOWS_ACCOUNT =
    "{} cannot be the name of a Windows account";
inline constexpr std::string_view SYSTEM_NEEDS_NO_ACCOUNT =
    "SYSTEM is what commands run as without an account: clear the setting instead";
// Quoted as above.
inline constexpr std::string_view NOT_DOMAIN_NAME = "{} is not DOMAIN\\name";
inline constexpr std::string_view NOT_NAME_AT_DOMAIN = "{} is not name@domain";
// With the trimmed text in both places, unquoted: it reads as what to type.
inline constexpr std::string_view WRITE_LOCAL_OR_DOMAIN =
    "write .\\{} for a user of the machine itself, or DOMAIN\\{}";

// How the account logs on, judged from its name.
enum class AccountKind {
  // Either service account; Windows has its password.
  BuiltIn,
  // A name ending in "$"; Windows manages its password.
  ManagedService,
  Ordinary,
};
AccountKind account_kind(std::string_view account);

// The normal form of a typed Windows account: the trimmed text, except that the service
// accounts (with or without the space, alone or behind "NT AUTHORITY\", "NT-AUTORITÄT\" or
// ".\", in any case) become `NETWORK_SERVICE_ACCOUNT` and `LOCAL_SERVICE_ACCOUNT`. Refuses
// an empty text, a text of more than 256 bytes or with a control character, the double quote
// or one of / [ ] : ; | = , + * ? < >, the SYSTEM account, and anything that is neither
// DOMAIN\name nor name@domain, with the messages above.
base::Result<std::string> check_run_as_account_text(std::string_view text);

// A typed program as the policy keeps it: trimmed, without double quotes at either end, only
// the part after the last "\" or "/", lower-cased (full Unicode) and without a final ".exe".
// May be empty; never fails.
std::string check_run_as_program_text(std::string_view text);

// The page's account check: the normal form of `text` as the setting of an account that logs on
// with a password or not. Fails as `check_run_as_account_text`, and with
// `ACCOUNT_NEEDS_NO_PASSWORD` for a password given to a built-in or managed service account.
base::Result<AccountSetting> check_run_as_account(std::string_view text, bool with_password);

// The page's program-list check: `text` split at every "," and space, each piece a program
// name (`check_run_as_program_text`), sorted by bytes and each once, then held to
// `check_run_as_programs`, whose sentence is the failure. An empty text is the empty list
// (every program).
base::Result<std::vector<std::string>> parse_run_as_programs(std::string_view text);

// "{} (with a password kept on the machine)" for a password account, else by kind
// "{} (no password: this machine only)", "{} (managed service account)" or "{} (built-in)".
std::string format_run_as_name(const AccountSetting& setting);

} // namespace quorvel::proto
