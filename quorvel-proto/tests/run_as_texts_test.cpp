#include "quorvel/proto/run_as_texts.h"

#include "quorvel/base/testing/outcome.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::proto {
namespace {

TEST(CheckRunAsAccountText, GivesTheNormalFormOrSaysWhatToType) {
  struct Case {
    std::string_view name;
    std::string text;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"a domain account stays as typed", " CORP\\sql-svc ", "CORP\\sql-svc"},
      {"a managed service account stays", "CORP\\gmsa$", "CORP\\gmsa$"},
      {"a local account", ".\\backup", ".\\backup"},
      {"a user at a domain", "anna@corp.example", "anna@corp.example"},
      {"network service alone, in any case", "  network Service ", "NT AUTHORITY\\NETWORK SERVICE"},
      {"network service without the space", "NETWORKSERVICE", "NT AUTHORITY\\NETWORK SERVICE"},
      {"network service behind .\\", ".\\Network Service", "NT AUTHORITY\\NETWORK SERVICE"},
      {"network service behind the authority", "nt authority\\networkservice",
       "NT AUTHORITY\\NETWORK SERVICE"},
      {"local service behind the German authority", "nt-autorität\\local service",
       "NT AUTHORITY\\LOCAL SERVICE"},
      {"local service in capitals behind it", "NT-AUTORITÄT\\LOCALSERVICE",
       "NT AUTHORITY\\LOCAL SERVICE"},
      {"a service name behind another domain is an ordinary account", "CORP\\network service",
       "CORP\\network service"},
      {"a name part of 104 bytes", "CORP\\" + std::string(104, 'n'),
       "CORP\\" + std::string(104, 'n')},
      {"empty", "  ",
       std::unexpected("name an account, such as CORP\\name, .\\name or "
                       "name@corp.example")},
      {"a text of 257 bytes", std::string(257, 'a'),
       std::unexpected("\"" + std::string(257, 'a') +
                       "\" cannot be the name of a Windows account")},
      {"a control character", "CORP\\a\tb",
       std::unexpected(R"("CORP\\a\tb" cannot be the name of a Windows account)")},
      {"a C1 control character", "CORP\\a\u0085b",
       std::unexpected(R"("CORP\\a\u{85}b" cannot be the name of a Windows account)")},
      {"a double quote", "CORP\\\"a\"",
       std::unexpected(R"("CORP\\\"a\"" cannot be the name of a Windows account)")},
      {"a forbidden character", "CORP\\a,b",
       std::unexpected(R"("CORP\\a,b" cannot be the name of a Windows account)")},
      {"SYSTEM alone", "SYSTEM",
       std::unexpected("SYSTEM is what commands run as without an account: clear the setting "
                       "instead")},
      {"local system in small letters", "local system",
       std::unexpected("SYSTEM is what commands run as without an account: clear the setting "
                       "instead")},
      {"SYSTEM behind any domain", "CORP\\LocalSystem",
       std::unexpected("SYSTEM is what commands run as without an account: clear the setting "
                       "instead")},
      {"two backslashes", "CORP\\a\\b", std::unexpected(R"("CORP\\a\\b" is not DOMAIN\name)")},
      {"an empty domain", "\\anna", std::unexpected(R"("\\anna" is not DOMAIN\name)")},
      {"an at sign in the domain", "a@b\\anna",
       std::unexpected(R"("a@b\\anna" is not DOMAIN\name)")},
      {"a name part beginning with a space", "CORP\\ anna",
       std::unexpected(R"("CORP\\ anna" is not DOMAIN\name)")},
      {"a name part of 105 bytes", "CORP\\" + std::string(105, 'n'),
       std::unexpected("\"CORP\\\\" + std::string(105, 'n') + "\" is not DOMAIN\\name")},
      {"a domain of 256 bytes", std::string(256, 'd') + "\\a",
       std::unexpected("\"" + std::string(256, 'd') +
                       R"(\\a" cannot be the name of a Windows account)")},
      {"a user at a domain without a dot", "anna@corp",
       std::unexpected(R"("anna@corp" is not name@domain)")},
      {"two at signs", "anna@corp@example.com",
       std::unexpected(R"("anna@corp@example.com" is not name@domain)")},
      {"nothing before the at sign", "@corp.example",
       std::unexpected(R"("@corp.example" is not name@domain)")},
      {"neither form", " anna ",
       std::unexpected("write .\\anna for a user of the machine itself, or DOMAIN\\anna")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::testing::outcome_of(check_run_as_account_text(c.text)), c.want);
  }
}

TEST(CheckRunAsProgramText, KeepsTheLowerCaseFileNameWithoutExe) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"C:\\Program Files\\SQL\\SQLCMD.EXE", "sqlcmd"},
      {" \"C:\\Program Files\\SQL\\SQLCMD.EXE\" ", "sqlcmd"},
      {"/usr/bin/PowerShell", "powershell"},
      {"ÉDIT.exe", "édit"},
      {".exe", ""},
      {"tool.exe.exe", "tool.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_run_as_program_text(c.text), c.want);
  }
}

TEST(CheckRunAsAccount, JudgesTheTextTogetherWithThePasswordChoice) {
  using Want = std::expected<AccountSetting, std::string>;
  struct Case {
    std::string_view name;
    std::string_view text;
    bool with_password;
    Want want;
  };
  const Case cases[] = {
      {"a domain account with a password", " CORP\\sql-svc ", true,
       AccountSetting{AccountSetting::Password{"CORP\\sql-svc"}}},
      {"a local account without one", ".\\backup", false,
       AccountSetting{AccountSetting::NoPassword{".\\backup"}}},
      {"a service account in its normal form", "localservice", false,
       AccountSetting{AccountSetting::NoPassword{"NT AUTHORITY\\LOCAL SERVICE"}}},
      {"a managed service account without a password", "CORP\\gmsa$", false,
       AccountSetting{AccountSetting::NoPassword{"CORP\\gmsa$"}}},
      {"a managed service account given a password", "CORP\\gmsa$", true,
       std::unexpected("CORP\\gmsa$ needs no password: Windows has it")},
      {"a built-in account given a password", "network service", true,
       std::unexpected("NT AUTHORITY\\NETWORK SERVICE needs no password: Windows has it")},
      {"the text's own failure comes first", "SYSTEM", true,
       std::unexpected("SYSTEM is what commands run as without an account: clear the setting "
                       "instead")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::testing::outcome_of(check_run_as_account(c.text, c.with_password)), c.want);
  }
}

TEST(ParseRunAsPrograms, SplitsNormalisesSortsAndHoldsTheListToItsLimits) {
  using Want = std::expected<std::vector<std::string>, std::string>;
  std::string sixteen;
  std::vector<std::string> sixteen_names;
  for (char c = 'a'; c < 'a' + 16; ++c) {
    sixteen += std::string(1, c) + ",";
    sixteen_names.emplace_back(1, c);
  }
  const std::string seventeen = sixteen + "q";
  struct Case {
    std::string_view name;
    std::string text;
    Want want;
  };
  const Case cases[] = {
      {"empty is every program", "  ", std::vector<std::string>{}},
      {"repeats go, the rest sorted", "ssms, sqlcmd ssms",
       std::vector<std::string>{"sqlcmd", "ssms"}},
      {"a path in quotes with capitals and .EXE", "\"C:\\Tools\\SQLCMD.EXE\",,",
       std::vector<std::string>{"sqlcmd"}},
      {"a name before a longer one it begins", "sqlcmd2 sqlcmd",
       std::vector<std::string>{"sqlcmd", "sqlcmd2"}},
      {"sixteen programs", sixteen, sixteen_names},
      {"seventeen programs", seventeen, std::unexpected("a use names at most 16 programs")},
      {"only .exe", "sqlcmd .exe",
       std::unexpected(R"("" is not a program's name, such as sqlcmd or powershell)")},
      {"a name of 65 bytes", std::string(65, 'p'),
       std::unexpected("\"" + std::string(65, 'p') +
                       "\" is not a program's name, such as sqlcmd or powershell")},
      {"a tab inside a piece", "sql\tcmd",
       std::unexpected(R"("sql\tcmd" is not a program's name, such as sqlcmd or powershell)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::testing::outcome_of(parse_run_as_programs(c.text)), c.want);
  }
}

TEST(FormatRunAsName, NamesThePasswordChoiceOrTheKind) {
  EXPECT_EQ(format_run_as_name({AccountSetting::Password{"CORP\\sql"}}),
            "CORP\\sql (with a password kept on the machine)");
  EXPECT_EQ(format_run_as_name({AccountSetting::NoPassword{".\\backup"}}),
            ".\\backup (no password: this machine only)");
  EXPECT_EQ(format_run_as_name({AccountSetting::NoPassword{"CORP\\gmsa$"}}),
            "CORP\\gmsa$ (managed service account)");
  EXPECT_EQ(format_run_as_name({AccountSetting::NoPassword{"NT AUTHORITY\\LOCAL SERVICE"}}),
            "NT AUTHORITY\\LOCAL SERVICE (built-in)");
}

} // namespace
} // namespace quorvel::proto
