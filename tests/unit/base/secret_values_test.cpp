#include "base/secret_values.hpp"
#include "support/known_secrets.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ovrin::secrets {
namespace {

using testing::KnownSecrets;

TEST(SecretValues, MaskPutsTheVariablesMarkerInEachValuesPlace) {
  const std::vector<Secret> known = {
      {"GH_TOKEN", "ghp_0123456789abcdef"},
      // Overlapping the one above where both are printed run together.
      {"OTHER_TOKEN", "cdef0123XYZW"},
      // Inside a longer one.
      {"INNER_SECRET", "89abcdef"},
      // Characters a JSON string escapes.
      {"DB_PASSWORD", "pa\"ss\\wo/rd\n42"},
      // With white space around: found trimmed too.
      {"SPACED_TOKEN", "  spacedvalue  "},
      // Too short, and blank: ordinary text is never masked for them.
      {"SHORT_TOKEN", "abc1234"},
      {"BLANK_SECRET", "          "},
  };
  const KnownSecrets scope(known);
  struct Case {
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"", ""},
      {"nothing to see", "nothing to see"},
      {"ghp_0123456789abcdef", "[masked GH_TOKEN]"},
      {"token=ghp_0123456789abcdef; again ghp_0123456789abcdef.",
       "token=[masked GH_TOKEN]; again [masked GH_TOKEN]."},
      {"almost ghp_0123456789abcde", "almost ghp_0123456789abcde"},
      // Overlapping occurrences become one marker, so no part of either stays.
      {"ghp_0123456789abcdef0123XYZW!", "[masked GH_TOKEN]!"},
      {"x cdef0123XYZW y", "x [masked OTHER_TOKEN] y"},
      // The longer value is masked whole, not around the shorter inside it.
      {"89abcdef", "[masked INNER_SECRET]"},
      // As it is, and as a JSON string holds it, with or without "\/".
      {"pw: pa\"ss\\wo/rd\n42", "pw: [masked DB_PASSWORD]"},
      {R"({"text":"pa\"ss\\wo/rd\n42"})", R"({"text":"[masked DB_PASSWORD]"})"},
      {R"({"text":"pa\"ss\\wo\/rd\n42"})", R"({"text":"[masked DB_PASSWORD]"})"},
      {"[spacedvalue]", "[[masked SPACED_TOKEN]]"},
      {"abc1234 and           ", "abc1234 and           "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask(c.text), c.masked) << c.text;
    std::string in_place = c.text;
    mask_in_place(in_place);
    EXPECT_EQ(in_place, c.masked) << c.text;
  }
}

TEST(SecretValues, WithNoSecretKnownNothingIsMasked) {
  const KnownSecrets scope({});
  EXPECT_EQ(mask("ghp_0123456789abcdef"), "ghp_0123456789abcdef");
  EXPECT_FALSE(first_secret_in("ghp_0123456789abcdef"));
  EXPECT_FALSE(PieceFinder().looking());
}

TEST(SecretValues, TheFirstOfTwoVariablesSharingAValueNamesIt) {
  const KnownSecrets scope({{"GH_TOKEN", "same-value-1234"}, {"GITHUB_TOKEN", "same-value-1234"}});
  EXPECT_EQ(mask("same-value-1234"), "[masked GH_TOKEN]");
  EXPECT_EQ(first_secret_in("a same-value-1234 b"), "GH_TOKEN");
}

TEST(SecretValues, NamesThatPlainlyNameASecret) {
  const std::pair<std::string, bool> cases[] = {
      {"GH_TOKEN", true},          {"CLAUDE_CODE_OAUTH_TOKEN", true},
      {"ANTHROPIC_API_KEY", true}, {"AWS_SECRET_ACCESS_KEY", true},
      {"DJANGO_SECRET_KEY", true}, {"SSH_PRIVATE_KEY", true},
      {"DB_PASSWORD", true},       {"SMTP_PASS", true},
      {"PASSWORD", true},          {"npm_token", true},
      {"SSH_AUTH_SOCK", false},    {"AWS_ACCESS_KEY_ID", false},
      {"GIT_ASKPASS", false},      {"BYPASS", false},
      {"TOKENS_DIR", false},       {"MY-TOKEN", false},
      {"A_TOKEN\"", false},        {"", false},
  };
  for (const auto& [name, secret] : cases)
    EXPECT_EQ(names_a_secret(name), secret) << name;
}

TEST(SecretValues, TheEnvironmentGivesTheWithheldFirstAndSkipsWhatIsNoSecret) {
  const std::vector<std::string_view> entries = {
      "ZZ_TOKEN=zz-value-12345",
      "PATH=/usr/bin:/bin",
      "CLAUDE_CODE_OAUTH_TOKEN=sk-ant-oat01-abcdef",
      "GITHUB_TOKEN=shared-value-123",
      "GH_TOKEN=shared-value-123",
      "SHORT_TOKEN=1234567",
      "EMPTY_TOKEN=",
      "GH_TOKEN=a-second-gh-token",
      "SSH_AUTH_SOCK=/tmp/ssh-agent.sock",
      "AA_PASSWORD=aa-password-1",
  };
  EXPECT_EQ(secrets_of_environment(entries), (std::vector<Secret>{
                                                 {"GH_TOKEN", "shared-value-123"},
                                                 {"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-abcdef"},
                                                 {"AA_PASSWORD", "aa-password-1"},
                                                 {"ZZ_TOKEN", "zz-value-12345"},
                                             }));
}

// A value is found wherever the pieces cut it, even into single bytes.
TEST(SecretValues, APieceFinderFindsAValueSplitAcrossPieces) {
  const KnownSecrets scope(
      {{"GH_TOKEN", "ghp_0123456789abcdef"}, {"X_SECRET", "longer-secret-value-xyz-0"}});
  const std::string content = std::string(50, 'a') + "ghp_0123456789abcdef" + std::string(9, 'b');
  for (std::size_t piece = 1; piece <= content.size(); ++piece) {
    PieceFinder finder;
    ASSERT_TRUE(finder.looking());
    for (std::size_t at = 0; at < content.size(); at += piece)
      finder.feed(std::string_view(content).substr(at, piece));
    EXPECT_EQ(finder.found(), "GH_TOKEN") << piece;
  }
  PieceFinder clean;
  for (int i = 0; i < 100; ++i)
    clean.feed("ghp_0123456789abcde");
  EXPECT_FALSE(clean.found());
}

// A piece cut out of a longer text can hold only part of a value, where
// the cut went through it: that part is masked too, at the cut end alone,
// merged with a whole value it overlaps; a few bytes are left as they are.
TEST(SecretValues, APartOfAValueAtACutEndIsMasked) {
  const KnownSecrets scope({secrets::Secret{"GH_TOKEN", "ghp_abcdefghijklmnop"}});
  struct Case {
    const char* name;
    std::string text;
    secrets::CutEnd where;
    std::string expected;
  };
  const std::string m = "[masked GH_TOKEN]";
  const Case cases[] = {
      {"its beginning at the end", "log: ghp_abcdefgh", secrets::CutEnd::end, "log: " + m},
      {"its end at the start", "ijklmnop and on", secrets::CutEnd::start, m + " and on"},
      {"the other end is not cut", "log: ghp_abcdefgh", secrets::CutEnd::start,
       "log: ghp_abcdefgh"},
      {"as a JSON string holds it", "{\"t\":\"ghp_abcdefghij", secrets::CutEnd::end,
       "{\"t\":\"" + m},
      {"a whole value before it", "ghp_abcdefghijklmnop ghp_abcd", secrets::CutEnd::end,
       m + " " + m},
      {"a whole value overlapping it", "ghp_abcdefghijklmnopqrs", secrets::CutEnd::start,
       m + "qrs"},
      {"fewer bytes than a piece", "log: ghp", secrets::CutEnd::end, "log: ghp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    secrets::mask_cut_in_place(text, c.where);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(SecretValues, TheMarkerNamesTheVariable) {
  EXPECT_EQ(marker("GH_TOKEN"), "[masked GH_TOKEN]");
}

} // namespace
} // namespace ovrin::secrets
