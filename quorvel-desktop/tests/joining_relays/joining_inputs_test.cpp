/*
 * Checks how what is typed or ticked for join keys and company sign-in becomes the values that are
 * sent: the choices for a key become JoinKeyTerms, and the texts of a CompanySignInForm become
 * proto::SsoSettings or a refusal. Tables of cases run in loops that print the case's name on a
 * failure. The refusal and secret cases start from a form that is accepted as it stands, so each
 * changes only the fields it is about. The last test goes the other way, from settings in force to
 * a form, and then back.
 */
#include "quorvel/desktop/joining_relays/joining_relays_actions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::joining_inputs_test {
namespace {

using proto::DeviceKind;
using proto::MemberRole;

// A key for machines is Agent and Member whatever the admin tick says, and keeps its lifetime and
// its many-times choice. Only a key for devices can become Admin, and then it is cut to one use
// and to 604800 seconds: 3600 stays, 2592000 becomes 604800, and so does 0. As 0 stands for no
// end, taking the smaller of the two numbers would let an admin key live for ever.
TEST(JoinKeyTerms, AnAdminsKeyIsForOneUseAndAWeekAtMostAndTheTickCountsOnlyForDevices) {
  struct Case {
    const char* what;
    bool for_machines;
    bool admins;
    bool many_times;
    std::uint64_t lifetime;
    // Kind, role, many uses and lifetime in seconds, compared as a whole.
    JoinKeyTerms want;
  };
  const std::vector<Case> cases = {
      {"the dialog's start",
       true,
       false,
       false,
       86400,
       {DeviceKind::Agent, MemberRole::Member, false, 86400}},
      {"machines for a fleet, never ending",
       true,
       false,
       true,
       0,
       {DeviceKind::Agent, MemberRole::Member, true, 0}},
      {"the admin tick left on for machines",
       true,
       true,
       true,
       2592000,
       {DeviceKind::Agent, MemberRole::Member, true, 2592000}},
      {"devices of members",
       false,
       false,
       true,
       3600,
       {DeviceKind::Client, MemberRole::Member, true, 3600}},
      {"admins for an hour, many times asked",
       false,
       true,
       true,
       3600,
       {DeviceKind::Client, MemberRole::Admin, false, 3600}},
      {"admins for 30 days",
       false,
       true,
       false,
       2592000,
       {DeviceKind::Client, MemberRole::Admin, false, 604800}},
      {"admins for ever",
       false,
       true,
       false,
       0,
       {DeviceKind::Client, MemberRole::Admin, false, 604800}},
      {"admins for exactly 7 days",
       false,
       true,
       false,
       604800,
       {DeviceKind::Client, MemberRole::Admin, false, 604800}},
  };
  for (const Case& one : cases) {
    EXPECT_EQ(join_key_terms(one.for_machines, one.admins, one.many_times, one.lifetime), one.want)
        << one.what;
  }
}

// Sets only the issuer and the client id, which is enough to be accepted. A refusal in a case
// below therefore comes from what that case changed.
CompanySignInForm filled_form() {
  CompanySignInForm form;
  form.issuer_text = "https://login.example.com/tenant/v2.0";
  form.client_id_text = "app-1";
  return form;
}

// The order is issuer, client id, port. Two cases break two fields at once to pin it down; the
// others break one.
TEST(CompanySignInForm, TheFieldsAreCheckedInOrderAndTheFirstRefusalIsShown) {
  struct Case {
    const char* what;
    CompanySignInForm form;
    std::string refusal;
  };
  // Each row gets a form of its own, so a change made for one case cannot reach the next.
  auto with = [](auto change) {
    CompanySignInForm form = filled_form();
    change(form);
    return form;
  };
  const std::vector<Case> cases = {
      {"no issuer", with([](auto& f) { f.issuer_text = "  "; }), std::string(ENTER_THE_ISSUER)},
      {"only slashes", with([](auto& f) { f.issuer_text = "///"; }), std::string(ENTER_THE_ISSUER)},
      {"no scheme", with([](auto& f) { f.issuer_text = "login.example.com"; }),
       std::string(ENTER_THE_ISSUER)},
      {"issuer before the client id", with([](auto& f) {
         // Both fields are wrong here, as ftp is not a scheme that is taken, and the issuer's
         // refusal has to win.
         f.issuer_text = "ftp://x";
         f.client_id_text = "";
       }),
       std::string(ENTER_THE_ISSUER)},
      {"no client id", with([](auto& f) { f.client_id_text = " \t"; }),
       std::string(ENTER_THE_CLIENT_ID)},
      {"client id before the port", with([](auto& f) {
         f.client_id_text = "";
         f.port_text = "x";
       }),
       std::string(ENTER_THE_CLIENT_ID)},
      {"port too big", with([](auto& f) { f.port_text = "65536"; }),
       std::string(REDIRECT_PORT_IS_A_NUMBER)},
      {"port with a blank inside", with([](auto& f) { f.port_text = "80 80"; }),
       std::string(REDIRECT_PORT_IS_A_NUMBER)},
      {"negative port", with([](auto& f) { f.port_text = "-1"; }),
       std::string(REDIRECT_PORT_IS_A_NUMBER)},
      {"two signs", with([](auto& f) { f.port_text = "++1"; }),
       std::string(REDIRECT_PORT_IS_A_NUMBER)},
  };
  for (const Case& one : cases) {
    base::Result<proto::SsoSettings> checked = company_sign_in_from_form(one.form);
    ASSERT_FALSE(checked) << one.what;
    EXPECT_EQ(checked.error().chain_text(), one.refusal) << one.what;
  }
}

// The issuer loses its outer blanks and then its trailing slashes.
// "@Example.COM;@@Sub.Example.org,," is split at the semicolon and the commas, each piece loses
// its leading @ signs and its capitals, and the empty pieces are dropped, which leaves two
// domains. " +8080 " gives 8080: a single plus sign is taken, while "++1" is refused.
TEST(CompanySignInForm, AcceptedFieldsAreTrimmedAndTheDomainsSplitAndLowered) {
  CompanySignInForm form;
  form.issuer_text = "  https://adfs.example.com/adfs/// ";
  form.client_id_text = " app-1 ";
  form.domains_text = "@Example.COM;@@Sub.Example.org,,";
  form.port_text = " +8080 ";
  form.domain_hint_text = " example.com ";
  form.use_sign_in_name = true;
  base::Result<proto::SsoSettings> checked = company_sign_in_from_form(form);
  ASSERT_TRUE(checked) << checked.error().chain_text();
  EXPECT_EQ(checked->issuer, "https://adfs.example.com/adfs");
  EXPECT_EQ(checked->client_id, "app-1");
  EXPECT_EQ(checked->domains, (std::vector<std::string>{"example.com", "sub.example.org"}));
  EXPECT_EQ(checked->redirect_port, 8080);
  EXPECT_EQ(checked->domain_hint, "example.com");
  EXPECT_TRUE(checked->accept_username);
  // nullopt says nothing about the secret; an empty string would ask for its removal.
  EXPECT_EQ(checked->client_secret, std::nullopt);

  // http is taken too, and a port of 0 or none means any port.
  for (const char* port : {"0", "", " "}) {
    CompanySignInForm plain = filled_form();
    plain.issuer_text = "http://idp.lan";
    plain.port_text = port;
    base::Result<proto::SsoSettings> any = company_sign_in_from_form(plain);
    ASSERT_TRUE(any) << port;
    EXPECT_EQ(any->redirect_port, 0) << port;
    EXPECT_EQ(any->domain_hint, std::nullopt);
    EXPECT_TRUE(any->domains.empty());
  }
}

// The secret sent has three meanings: a text replaces the stored one, nullopt leaves it alone and
// an empty string removes it. A field of blanks counts as empty, and the removal tick wins over a
// typed text.
TEST(CompanySignInForm, TheSecretIsNewKeptOrRemoved) {
  struct Case {
    const char* what;
    std::string typed;
    bool remove;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"typed", "  s3cret ", false, "s3cret"},
      {"left empty: the stored one stays", " ", false, std::nullopt},
      {"removed", "", true, ""},
      {"removed although typed", "typed", true, ""},
  };
  for (const Case& one : cases) {
    CompanySignInForm form = filled_form();
    form.has_secret = true;
    form.secret_text = one.typed;
    form.remove_secret = one.remove;
    base::Result<proto::SsoSettings> checked = company_sign_in_from_form(form);
    ASSERT_TRUE(checked) << one.what;
    EXPECT_EQ(checked->client_secret, one.sent) << one.what;
  }
}

// The form learns that a secret is stored but not what it is. A port of 0 becomes an empty field,
// which is read back as 0.
TEST(CompanySignInForm, SettingsInForceFillTheFormWithoutTheSecret) {
  proto::SsoSettings settings;
  settings.issuer = "https://login.example.com";
  settings.client_id = "app";
  settings.has_secret = true;
  settings.domains = {"a.example", "b.example"};
  settings.redirect_port = 0;
  settings.accept_username = true;
  CompanySignInForm form = company_sign_in_form_of(settings);
  EXPECT_EQ(form.domains_text, "a.example, b.example");
  EXPECT_EQ(form.port_text, "");
  EXPECT_EQ(form.secret_text, "");
  EXPECT_TRUE(form.has_secret);
  EXPECT_FALSE(form.remove_secret);
  EXPECT_TRUE(form.use_sign_in_name);
  settings.redirect_port = 4444;
  EXPECT_EQ(company_sign_in_form_of(settings).port_text, "4444");
  // Filled back in, it sends what is in force and keeps the stored secret.
  base::Result<proto::SsoSettings> again = company_sign_in_from_form(form);
  // The form was filled before the port became 4444, so this is the way back for the first
  // settings: "a.example, b.example" splits into the same two domains.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->domains, settings.domains);
  EXPECT_EQ(again->client_secret, std::nullopt);
}

} // namespace
} // namespace quorvel::desktop::joining_inputs_test
