// Profiles: the example file, a round trip through the writer, keys left out keeping the
// caller's values, every kind of bad file refused with the file and key named and nothing
// changed, and the panel's fields made into a profile as SetSpd and Inc read them.

#include "session/profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/test_folder.h"
#include "text/text_conversions.h"

namespace vmx {
namespace {

// A profile with every key, to see which ones a read replaces.
Profile Everything() {
    // FieldNumber holds a number twice, as text and as a double, and both are typed in by hand
    // here. They must agree, because most tests compare the text through Values while a few look
    // at the double on its own.
    Profile p;
    p.flHz = FieldNumber{"100", 100};
    p.fhHz = FieldNumber{"1000", 1000};
    p.accS = FieldNumber{"0.5", 0.5};
    p.decS = FieldNumber{"0.5", 0.5};
    p.sCurve = false;
    p.startMode = StartModeChoice::Ud;
    p.stopMode = StopModeChoice::Stop;
    // Plus, together with the false and Stop set above, differs from what the tests later read in.
    // KeysLeftOutKeepTheCallersValues parses "minus" over this value, so a key that was skipped by
    // mistake would show.
    p.direction = DirectionChoice::Plus;
    p.amount = 5000;
    return p;
}

// Profiles are compared as lists of key and JSON text, in the order of the profile's keys, with
// unset keys absent. A failed comparison then prints readable pairs. The list carries a number's
// text and not its double, so a wrong FieldNumber::value would pass unseen; tests that care check
// value separately.
std::vector<std::pair<std::string, std::string>> Values(const Profile& p) {
    return ProfileValues(p);
}

// Starts from an empty profile, so each pair in the expected list can only have come from the
// example file. Changing a value or a number's spelling in that file means changing this list too.
TEST(Profile, ExampleFileReadsEveryKey) {
    Profile p;
    std::string error;
    ASSERT_TRUE(LoadProfile(VMX_EXAMPLE_PROFILE, p, error)) << error;
    // The texts are JSON: the modes and the direction keep their double quotes, while numbers and
    // true stand bare. The pairs must stay in this order, since the vectors are compared element
    // by element.
    const std::vector<std::pair<std::string, std::string>> expected{{"fl_hz", "200"},
                                                                    {"fh_hz", "4000"},
                                                                    {"acc_s", "0.25"},
                                                                    {"dec_s", "0.4"},
                                                                    {"s_curve", "true"},
                                                                    {"start_mode", "\"ud\""},
                                                                    {"stop_mode", "\"sd_stop\""},
                                                                    {"direction", "\"minus\""},
                                                                    {"amount", "-12000"}};
    EXPECT_EQ(Values(p), expected);
    // The text "0.25" was compared above; this checks that the double parsed from it is right as
    // well.
    EXPECT_EQ(p.accS->value, 0.25);
    EXPECT_EQ(p.amount, -12000);
}

// Two keys are cleared before writing, so the test covers both halves of the contract: set keys
// come back with the same text, and unset keys are reported by the writer and stay unset after the
// read.
TEST(Profile, WrittenThenReadGivesTheSameProfile) {
    const std::filesystem::path path = testsupport::TestFolder() / "round_trip.json";
    std::vector<std::string> leftOut;
    std::string error;
    Profile written = Everything();
    written.fhHz.reset();
    written.direction.reset();
    ASSERT_TRUE(SaveProfile(path.string(), written, leftOut, error)) << error;
    // The names come in the order of the profile's keys, fh_hz before direction, and not in the
    // order they were cleared.
    EXPECT_EQ(leftOut, (std::vector<std::string>{"fh_hz", "direction"}));

    // The target has to be empty. Loading into a filled profile would keep that profile's own
    // fh_hz and direction, and the comparison below would fail.
    Profile read;
    ASSERT_TRUE(LoadProfile(path.string(), read, error)) << error;
    EXPECT_EQ(Values(read), Values(written));
}

// Parsing changes only the keys the text names. The other seven must still hold what Everything
// put there, which is how a caller can lay a partial profile over its present settings.
TEST(Profile, KeysLeftOutKeepTheCallersValues) {
    Profile p = Everything();
    std::string error;
    ASSERT_TRUE(
        ParseProfile(R"({"format": 1, "fh_hz": 2.5e3, "direction": "minus"})", "f.json", p, error))
        << error;
    Profile expected = Everything();
    // The number keeps its spelling: "2.5e3" stays the text and is not rewritten as 2500, while
    // the double next to it is 2500.
    expected.fhHz = FieldNumber{"2.5e3", 2500};
    expected.direction = DirectionChoice::Minus;
    EXPECT_EQ(Values(p), Values(expected));
    EXPECT_EQ(p.fhHz->value, 2500.0);
}

// The format is compared as a number, so 1.0 and 1e0 both pass as 1, and one byte-order mark
// before the object is skipped. The amount is stricter: BadProfile has a row where 5e3 is refused
// although it is a whole number.
TEST(Profile, FormatOneAsAnyJsonNumberAndAByteOrderMarkAreRead) {
    for (const char* text : {"{\"format\": 1.0, \"amount\": 7}", "{\"format\": 1e0, \"amount\": 7}",
                             "\xEF\xBB\xBF{\"format\": 1, \"amount\": 7}"}) {
        Profile p;
        std::string error;
        EXPECT_TRUE(ParseProfile(text, "f.json", p, error)) << text << ": " << error;
        // Seeing amount arrive shows that the reader went on past the format key and the mark, and
        // did not merely return true.
        EXPECT_EQ(p.amount, 7) << text;
    }
}

// Field texts the panel accepts, saved from the fields and loaded back: the loaded text is
// the field's own where the field held its number alone in a form a profile can keep (the 0
// before a bare point dropped again where a field needs it), else the same number in JSON's
// spelling.
struct FieldTextCase {
    const char* what;
    const char* field;
    const char* saved;   // the profile's JSON number
    const char* loaded;  // the field's text after loading it
};

class FieldTextRoundTrip : public ::testing::TestWithParam<FieldTextCase> {};

// Follows one text from the panel's fields into a Profile, then back through both ways of loading
// it: a whole JSON file, and single key and value pairs. Both must end in the same text and the
// same number.
TEST_P(FieldTextRoundTrip, SavesAndLoadsTheSameNumber) {
    const FieldTextCase& c = GetParam();
    ProfileFieldTexts fields;
    // The same text goes into all four number fields, so every one of their keys is tried with it.
    // The saved spelling is checked for fl_hz alone; the check below looks at all four after
    // loading.
    fields.fl = fields.fh = fields.acc = fields.dec = c.field;
    fields.amount = "1";
    // Index 0 picks the first choice of each list, and the amount above is valid, so nothing may
    // be left out and the notes must be empty.
    fields.startModeIndex = fields.stopModeIndex = fields.directionIndex = 0;
    std::vector<std::string> notes;
    const Profile saved = ProfileFromFields(fields, notes);
    EXPECT_EQ(notes, std::vector<std::string>{});
    // Values skips unset keys, so element 0 is fl_hz only if flHz is set. Without this stop, the
    // next line could compare another key or index an empty list.
    ASSERT_TRUE(saved.flHz);
    EXPECT_EQ(Values(saved)[0], (std::pair<std::string, std::string>{"fl_hz", c.saved}));

    // The expected number is scanned from the same first kFieldTextLimit characters a field reads.
    // For the row with "1.00000000000009" that is "1.000000000000", so the number is 1 and the
    // later digits don't count.
    const double number = ScanDouble(std::string_view(c.field).substr(0, kFieldTextLimit));
    // A failing ASSERT_TRUE in here returns from the lambda only, not from the test, so the second
    // way of loading is still checked when the first one fails. The how text tells the two apart.
    const auto check = [&](const Profile& p, const char* how) {
        for (const std::optional<FieldNumber>* n : {&p.flHz, &p.fhHz, &p.accS, &p.decS}) {
            ASSERT_TRUE(n->has_value()) << how;
            EXPECT_EQ((*n)->text, c.loaded) << how;
            // The saved text can be longer than a field takes: ".1234567890123" has 14 characters
            // and is saved with a leading 0 as 15. Loading must drop that 0 again. A text such as
            // ".5" fits either way and stays "0.5".
            EXPECT_LE((*n)->text.size(), kFieldTextLimit) << how;
            // Exact equality is right here, since both sides come from ScanDouble and no
            // arithmetic lies between them.
            EXPECT_EQ(ScanDouble((*n)->text), number) << how << ": the same number";
            // -0.0 == 0.0 is true, so the comparison above can't tell whether the "-0" row lost
            // its sign. The sign bit can, and it is taken from the stored double instead of the
            // text.
            EXPECT_EQ(std::signbit((*n)->value), std::signbit(number)) << how;
        }
    };
    // A profile file, and the remembered fields, which keep each key on its own.
    std::vector<std::string> leftOut;
    Profile file;
    std::string error;
    ASSERT_TRUE(ParseProfile(WriteProfile(saved, leftOut), "f.json", file, error)) << error;
    check(file, "the file");
    Profile remembered;
    // Each pair is parsed alone, without a format key, into the same Profile. The values must add
    // up over the calls, each call leaving the earlier keys as they were.
    for (const auto& [key, value] : ProfileValues(saved)) {
        ASSERT_TRUE(ParseProfileValue(key, value, "settings", remembered, error)) << error;
    }
    check(remembered, "the remembered fields");
}

// Each row gives the field's text, the JSON number saved and the text loaded back. JSON allows no
// plus sign, no extra leading zeros, and no point without digits on both sides, so "+5", "007.25"
// and "5." have to change. "2.5E+3" and "100.50" are already valid JSON and keep their spelling.
// Scanning stops where the number ends, so "  42 Hz" gives 42 and "3e" gives 3.
INSTANTIATE_TEST_SUITE_P(
    Texts, FieldTextRoundTrip,
    ::testing::Values(
        FieldTextCase{"fourteen characters from a bare point", ".1234567890123", "0.1234567890123",
                      ".1234567890123"},
        FieldTextCase{"negative from a bare point", "-.123456789012", "-0.123456789012",
                      "-.123456789012"},
        FieldTextCase{"short bare point", ".5", "0.5", "0.5"},
        FieldTextCase{"the field's trailing zeros kept", "100.50", "100.50", "100.50"},
        FieldTextCase{"fourteen digits", "12345678901234", "12345678901234", "12345678901234"},
        FieldTextCase{"exponent as typed", "2.5E+3", "2.5E+3", "2.5E+3"},
        FieldTextCase{"small with an exponent", "-1e-7", "-1e-7", "-1e-7"},
        FieldTextCase{"negative zero", "-0", "-0", "-0"},
        FieldTextCase{"plus sign dropped", "+5", "5", "5"},
        FieldTextCase{"leading zeros dropped", "007.25", "7.25", "7.25"},
        FieldTextCase{"point without digits", "5.", "5", "5"},
        FieldTextCase{"blanks and a unit", "  42 Hz", "42", "42"},
        FieldTextCase{"exponent without digits", "3e", "3", "3"},
        FieldTextCase{"past the fourteenth character", "1.00000000000009", "1.000000000000",
                      "1.000000000000"}),
    testsupport::NameFromWhat{});

struct BadCase {
    const char* what;
    const char* text;
    // The message without the "bench.json: " prefix, which the test puts in front.
    const char* error;
};

class BadProfile : public ::testing::TestWithParam<BadCase> {};

// The profile is full before the call, so a key replaced before the error was found would show. In
// the "key twice" row the first amount, 1, is valid when it is read, yet p must still hold 5000
// afterwards.
TEST_P(BadProfile, IsRefusedWithFileAndKeyAndChangesNothing) {
    const BadCase& c = GetParam();
    Profile p = Everything();
    std::string error;
    EXPECT_FALSE(ParseProfile(c.text, "bench.json", p, error));
    // The whole message is compared, so rewording an error in the parser means rewording its row
    // below.
    EXPECT_EQ(error, std::string("bench.json: ") + c.error);
    EXPECT_EQ(Values(p), Values(Everything()));
}

// Columns count from 1. In "leading zero" the 0 is character 24 and already a complete number, so
// the 1 after it, at column 25, is where a comma or brace was due. With the mark given twice, the
// first is skipped without being counted and the second stands at column 1 in place of the brace.
// The two amount limits are tried one step outside the 32-bit range, and 1000.0000000001 is one
// character longer than a field reads.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadProfile,
    ::testing::Values(
        BadCase{"empty file", "",
                "not JSON at line 1, column 1: a profile is one JSON object, "
                "'{' expected"},
        BadCase{"not an object", "[1, 2]",
                "not JSON at line 1, column 1: a profile is one JSON object, '{' expected"},
        BadCase{"missing comma", "{\"format\": 1\n \"fl_hz\": 5}",
                "not JSON at line 2, column 2: ',' or '}' expected"},
        BadCase{"trailing comma", "{\"format\": 1,}",
                "not JSON at line 1, column 14: a key in double quotes expected"},
        BadCase{"text after the object", "{\"format\": 1} x",
                "not JSON at line 1, column 15: nothing may follow the object"},
        BadCase{"unclosed string", "{\"format\": 1, \"fl_hz",
                "not JSON at line 1, column 21: the string has no closing quote"},
        BadCase{"leading zero", "{\"format\": 1, \"fl_hz\": 0100}",
                "not JSON at line 1, column 25: ',' or '}' expected"},
        BadCase{"bare word", "{\"format\": 1, \"fl_hz\": fast}",
                "not JSON at line 1, column 24: a value expected"},
        BadCase{"format missing", "{\"fl_hz\": 100}",
                "key \"format\" is missing (a profile starts with \"format\": 1)"},
        BadCase{"format 2", "{\"format\": 2}",
                "key \"format\": format 2 is not one this program reads (1)"},
        BadCase{"format as text", "{\"format\": \"1\"}",
                "key \"format\": a string where the number 1 is expected"},
        BadCase{"format with a fraction", "{\"format\": 1.5}",
                "key \"format\": format 1.5 is not one this program reads (1)"},
        BadCase{"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{\"format\": 1}",
                "not JSON at line 1, column 1: a profile is one JSON object, '{' expected"},
        BadCase{"unknown key", "{\"format\": 1, \"fh\": 100}",
                "unknown key \"fh\" (a profile has format, fl_hz, fh_hz, acc_s, dec_s, s_curve, "
                "start_mode, stop_mode, direction, amount)"},
        BadCase{"key twice", "{\"format\": 1, \"amount\": 1, \"amount\": 2}",
                "key \"amount\" is given twice"},
        BadCase{"speed as text", "{\"format\": 1, \"fl_hz\": \"100\"}",
                "key \"fl_hz\": a string where a number is expected"},
        BadCase{"ramp as null", "{\"format\": 1, \"acc_s\": null}",
                "key \"acc_s\": null where a number is expected"},
        BadCase{"nested object", "{\"format\": 1, \"dec_s\": {\"value\": 1}}",
                "key \"dec_s\": an object where a number is expected"},
        BadCase{"number longer than a field reads", "{\"format\": 1, \"fh_hz\": 1000.0000000001}",
                "key \"fh_hz\": the number 1000.0000000001 is 15 characters long; a field reads "
                "14"},
        BadCase{"speed out of range", "{\"format\": 1, \"fh_hz\": 1e999}",
                "key \"fh_hz\": 1e999 is out of range"},
        BadCase{"s-curve as a number", "{\"format\": 1, \"s_curve\": 1}",
                "key \"s_curve\": a number where true or false is expected"},
        BadCase{"start mode unknown", "{\"format\": 1, \"start_mode\": \"FL\"}",
                "key \"start_mode\": \"FL\" is not \"fl\" or \"ud\""},
        BadCase{"stop mode as boolean", "{\"format\": 1, \"stop_mode\": true}",
                "key \"stop_mode\": true or false where \"stop\" or \"sd_stop\" is expected"},
        BadCase{"direction in an array", "{\"format\": 1, \"direction\": [\"plus\"]}",
                "key \"direction\": an array where \"plus\" or \"minus\" is expected"},
        BadCase{"amount above the range", "{\"format\": 1, \"amount\": 2147483648}",
                "key \"amount\": 2147483648 is out of range (-2147483648 to 2147483647)"},
        BadCase{"amount below the range", "{\"format\": 1, \"amount\": -2147483649}",
                "key \"amount\": -2147483649 is out of range (-2147483648 to 2147483647)"},
        BadCase{"amount with a fraction", "{\"format\": 1, \"amount\": 50.5}",
                "key \"amount\": 50.5 is not a whole number of pulses"},
        BadCase{"amount in exponent form", "{\"format\": 1, \"amount\": 5e3}",
                "key \"amount\": 5e3 is not a whole number of pulses"}),
    testsupport::NameFromWhat{});

TEST(Profile, FilesThatCannotBeReadNameTheFile) {
    const std::filesystem::path missing = testsupport::TestFolder() / "no_such_profile.json";
    Profile p = Everything();
    std::string error;
    EXPECT_FALSE(LoadProfile(missing.string(), p, error));
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the path and the phrase. Whatever follows is not compared.
    EXPECT_EQ(error.rfind(missing.string() + ": cannot be read", 0), 0u) << error;

    // A folder exists but is no readable file. Only its name at the start of the message is
    // required, not the words that follow.
    const std::string folder = testsupport::TestFolder().string();
    EXPECT_FALSE(LoadProfile(folder, p, error)) << "a folder";
    EXPECT_EQ(error.rfind(folder, 0), 0u) << error;
    // Checked once after both failed loads: neither may have touched the profile.
    EXPECT_EQ(Values(p), Values(Everything()));

    std::vector<std::string> leftOut;
    // The parent of inside.json doesn't exist, and saving must report that instead of creating the
    // folder.
    EXPECT_FALSE(SaveProfile((missing / "inside.json").string(), p, leftOut, error));
    EXPECT_EQ(error.rfind((missing / "inside.json").string() + ": cannot be written", 0), 0u)
        << error;
}

// The form used for remembered settings: one key with its value as JSON text. The rules are those
// of a file, but there is no format key, and "settings" takes the file name's place in the
// messages.
TEST(Profile, OneValueAtATimeAsSettingsKeepThem) {
    Profile p = Everything();
    std::string error;
    ASSERT_TRUE(ParseProfileValue("fl_hz", "250", "settings", p, error)) << error;
    EXPECT_EQ(p.flHz->value, 250.0);
    EXPECT_FALSE(ParseProfileValue("start_mode", "\"sideways\"", "settings", p, error));
    EXPECT_EQ(error, "settings: key \"start_mode\": \"sideways\" is not \"fl\" or \"ud\"");
    // Pasted into an object, this text would read as an amount followed by a second key. It must
    // be refused whole, and the check of 250 further down shows that fl_hz didn't become 3.
    EXPECT_FALSE(ParseProfileValue("amount", "1, \"fl_hz\": 3", "settings", p, error))
        << "a value holds one value";
    // A value that is no JSON at all is named by its key, with no place in a text it is not.
    EXPECT_FALSE(ParseProfileValue("fl_hz", "fast", "settings", p, error));
    EXPECT_EQ(error, "settings: key \"fl_hz\": the value is not JSON (a value expected)");
    // Still the value from the first call, after three refusals, two of which had a text for fl_hz
    // in them.
    EXPECT_EQ(p.flHz->value, 250.0);
    // Whatever ProfileValues gives must be accepted here pair by pair. Each pair gets a new
    // Profile, so no key may depend on another having been read first.
    for (const auto& [key, value] : ProfileValues(Everything())) {
        Profile q;
        EXPECT_TRUE(ParseProfileValue(key, value, "settings", q, error)) << key << ": " << error;
    }
}

TEST(Profile, FromTheFieldsAsTheButtonsReadThem) {
    ProfileFieldTexts fields;
    fields.fl = "  100abc";          // read as 100
    fields.fh = "1.00000000000009";  // read from its first 14 characters: 1
    fields.acc = "fast";             // no number
    // JSON needs a digit before the point, so this is kept as "-0.5e1", which is still -5.
    fields.dec = "-.5e1";
    fields.amount = "99999999999";  // beyond 32 bits: the panel refuses it too
    fields.sCurve = true;
    fields.startModeIndex = 0;
    // -1 means that nothing is selected, so the key is left out with a note. Index 0 of the start
    // modes gives "fl" and index 1 of the directions gives "minus".
    fields.stopModeIndex = -1;
    fields.directionIndex = 1;
    std::vector<std::string> notes;
    const Profile p = ProfileFromFields(fields, notes);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"fl_hz", "100"},    {"fh_hz", "1.000000000000"}, {"dec_s", "-0.5e1"},
        {"s_curve", "true"}, {"start_mode", "\"fl\""},    {"direction", "\"minus\""}};
    EXPECT_EQ(Values(p), expected);
    // One note for each key left out, in the order of the profile's keys. Shortening fh_hz to 14
    // characters gives no note, because the field itself reads no further.
    EXPECT_EQ(notes,
              (std::vector<std::string>{"acc_s left out: the field holds no number",
                                        "stop_mode left out: nothing is selected",
                                        "amount left out: the field's number is out of range"}));

    // The amount is read as a whole number, and ".5" has no digit before its point, so it counts
    // as no number at all instead of as 0.
    fields.amount = ".5";
    ProfileFromFields(fields, notes);
    // The amount is the last key, so its note is the last one added. Looking only at the back
    // leaves open whether the notes of the first call are still in the vector.
    EXPECT_EQ(notes.back(), "amount left out: the field holds no number");
    fields.amount = "-2147483648";
    // The lowest 32-bit value must still pass. The LL suffix gives the literal the same 64-bit
    // signed type on platforms where long has 32 bits.
    EXPECT_EQ(ProfileFromFields(fields, notes).amount, -2147483648LL);
}

}  // namespace
}  // namespace vmx
