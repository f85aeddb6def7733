// The JUnit writer: the document CI servers read, the counts in the suite's attributes, and
// text of any bytes kept well-formed. tests/python parses the same kind of document with a
// strict XML reader.

#include "cli/junit.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace vmx::cli {
namespace {

using Outcome = JUnitCase::Outcome;

// Runs the writer into a string, so the tests below can match the text itself. A false return
// fails the test without ending it, and the text written so far is still compared. A null trace,
// the default, asks for no trace property.
std::string Written(std::string_view suite, const std::vector<JUnitCase>& cases,
                    const std::string* trace = nullptr) {
    std::ostringstream out;
    EXPECT_TRUE(WriteJUnit(out, suite, cases, trace));
    return out.str();
}

// Pins the whole document, since the other tests look only for fragments. Three cases give
// tests=3, failures=1 and skipped=1, and the times add up to 0.0031 + 0.002 + 0 = 0.005100,
// written on both the outer and the inner element. A failure's detail appears twice, as attribute
// and as element text; a skipped case carries it in the attribute alone.
TEST(JUnitWriter, OneCasePerLineWithCountsTimesAndTrace) {
    const std::vector<JUnitCase> cases{
        {"1: set-speed --fl 100 --start fl", 0.0031, Outcome::Passed, ""},
        {"2: move 1600", 0.002, Outcome::Failed, "ffff4005 ERR_SPEED_RANGE"},
        {"3: wait", 0, Outcome::Skipped, "not run: line 2 failed"},
    };
    const std::string trace = "/tmp/run.trace";
    EXPECT_EQ(Written("rig", cases, &trace),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites name=\"rig\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\" "
              "time=\"0.005100\">\n"
              "  <testsuite name=\"rig\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\" "
              "time=\"0.005100\">\n"
              "    <properties>\n"
              "      <property name=\"trace\" value=\"/tmp/run.trace\"/>\n"
              "    </properties>\n"
              "    <testcase classname=\"rig\" name=\"1: set-speed --fl 100 --start fl\" "
              "time=\"0.003100\"/>\n"
              "    <testcase classname=\"rig\" name=\"2: move 1600\" time=\"0.002000\">\n"
              "      <failure type=\"failure\" message=\"ffff4005 ERR_SPEED_RANGE\">"
              "ffff4005 ERR_SPEED_RANGE</failure>\n"
              "    </testcase>\n"
              "    <testcase classname=\"rig\" name=\"3: wait\" time=\"0.000000\">\n"
              "      <skipped message=\"not run: line 2 failed\"/>\n"
              "    </testcase>\n"
              "  </testsuite>\n"
              "</testsuites>\n");
}

// A case that ended in an error counts under errors and not under failures, and gets an error
// element in place of a failure one. With no trace passed, the properties block must be gone
// entirely, not left empty.
TEST(JUnitWriter, ErrorCaseAndNoProperties) {
    const std::vector<JUnitCase> cases{
        {"0: bridge", 0.25, Outcome::Error, "the bridge did not come up: no device"}};
    const std::string xml = Written("stdin", cases);
    EXPECT_EQ(xml.find("<properties>"), std::string::npos);
    EXPECT_NE(xml.find("<testsuite name=\"stdin\" tests=\"1\" failures=\"0\" errors=\"1\" "
                       "skipped=\"0\" time=\"0.250000\">"),
              std::string::npos);
    EXPECT_NE(xml.find("<error type=\"error\" message=\"the bridge did not come up: no "
                       "device\">the bridge did not come up: no device</error>"),
              std::string::npos);
}

// An empty suite still gets separate opening and closing tags, with zero counts and a zero time.
// The match includes the line break and indent between them, so a self-closing tag would fail.
TEST(JUnitWriter, NoCasesIsAnEmptySuite) {
    EXPECT_NE(Written("empty", {})
                  .find("<testsuite name=\"empty\" tests=\"0\" failures=\"0\" "
                        "errors=\"0\" skipped=\"0\" time=\"0.000000\">\n"
                        "  </testsuite>"),
              std::string::npos);
}

// NaN, a negative time and infinity are each written as zero and add nothing to the total: 0 + 0 +
// 0 + 2 gives 2.000000. Without that, a single NaN would turn the suite's sum into NaN.
TEST(JUnitWriter, TimesThatAreNoDurationAreZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<JUnitCase> cases{{"1: a", nan, Outcome::Passed, ""},
                                       {"2: b", -1.0, Outcome::Passed, ""},
                                       {"3: c", inf, Outcome::Passed, ""},
                                       {"4: d", 2, Outcome::Passed, ""}};
    const std::string xml = Written("t", cases);
    EXPECT_NE(xml.find("tests=\"4\" failures=\"0\" errors=\"0\" skipped=\"0\" time=\"2.000000\""),
              std::string::npos);
    EXPECT_NE(xml.find("name=\"1: a\" time=\"0.000000\""), std::string::npos);
    EXPECT_NE(xml.find("name=\"2: b\" time=\"0.000000\""), std::string::npos);
    EXPECT_NE(xml.find("name=\"3: c\" time=\"0.000000\""), std::string::npos);
    // Times must stay in plain decimal form; an exponent such as 2e+00 would show up here.
    EXPECT_EQ(xml.find("e+"), std::string::npos);
}

struct EscapeCase {
    std::string what;
    std::string text;
    std::string attribute;  // as a message attribute
    std::string element;    // as the failure element's text
};

class JUnitEscaping : public ::testing::TestWithParam<EscapeCase> {};

// The search text joins the attribute, the closing quote and the element text, so both forms must
// be right and belong to the same failure element. The outcome has to be Failed, because a passed
// case writes no message.
TEST_P(JUnitEscaping, MessageAsAttributeAndText) {
    const EscapeCase& c = GetParam();
    const std::string xml = Written("s", {{"1: x", 0, Outcome::Failed, c.text}});
    EXPECT_NE(xml.find("message=\"" + c.attribute + "\">" + c.element + "</failure>"),
              std::string::npos)
        << xml;
}

// Tab and newline become references in the attribute, where an XML reader would otherwise turn
// them into spaces, but stay as they are in element text. A carriage return is a reference in
// both, since readers normalise it to a newline. Bytes that can't be kept become a visible \xHH,
// byte by byte: in ff c3 ( the c3 lacks its continuation byte, so both are escaped and the bracket
// stays. The control byte text needs its explicit length 4 because it starts with a NUL. Literals
// are split after some hex escapes so that a following e or b isn't read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, JUnitEscaping,
    ::testing::Values(
        EscapeCase{"markup characters", "a<b & \"c\" 'd'>",
                   "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;",
                   "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;"},
        EscapeCase{"end of a CDATA section", "x]]>y", "x]]&gt;y", "x]]&gt;y"},
        EscapeCase{"tab and line ends", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d", "a\tb\nc&#13;d"},
        EscapeCase{"control bytes", std::string("\x00\x01\x1b\x7f", 4), "\\x00\\x01\\x1b\\x7f",
                   "\\x00\\x01\\x1b\\x7f"},
        EscapeCase{"UTF-8 kept",
                   "Stra\xc3\x9f"
                   "e \xe2\x82\xac \xf0\x9f\x94\xa7",
                   "Stra\xc3\x9f"
                   "e \xe2\x82\xac \xf0\x9f\x94\xa7",
                   "Stra\xc3\x9f"
                   "e \xe2\x82\xac \xf0\x9f\x94\xa7"},
        EscapeCase{"bytes that are no UTF-8", "\xff\xc3(\xe2\x82 \xc0\xaf",
                   "\\xff\\xc3(\\xe2\\x82 \\xc0\\xaf", "\\xff\\xc3(\\xe2\\x82 \\xc0\\xaf"},
        EscapeCase{"surrogate and non-characters", "\xed\xa0\x80\xef\xbf\xbe",
                   "\\xed\\xa0\\x80\\xef\\xbf\\xbe", "\\xed\\xa0\\x80\\xef\\xbf\\xbe"},
        EscapeCase{"C1 kept as UTF-8, which XML allows, and escaped as raw bytes",
                   "a\xc2\x9b"
                   "b\x9b",
                   "a\xc2\x9b"
                   "b\\x9b",
                   "a\xc2\x9b"
                   "b\\x9b"},
        EscapeCase{"sequence cut at the end", "ok\xf0\x9f\x94", "ok\\xf0\\x9f\\x94",
                   "ok\\xf0\\x9f\\x94"}),
    testsupport::NameFromWhat{});

// Besides messages, text from outside reaches the document through the suite name, the classname
// repeated on the case, the case name and the trace path. One special character left bare in any
// of them would make the document malformed.
TEST(JUnitWriter, SuiteNameAndTracePathEscapedToo) {
    const std::string trace = "/tmp/a \"b\"&c.trace";
    const std::string xml =
        Written("x<y", {{"1: read \"COUNTER\"", 0, Outcome::Passed, ""}}, &trace);
    EXPECT_NE(xml.find("<testsuite name=\"x&lt;y\""), std::string::npos);
    EXPECT_NE(xml.find("<testcase classname=\"x&lt;y\" name=\"1: read &quot;COUNTER&quot;\""),
              std::string::npos);
    EXPECT_NE(xml.find("value=\"/tmp/a &quot;b&quot;&amp;c.trace\""), std::string::npos);
}

// The stream is bad before the first byte, so nothing can be written, and the writer has to say so
// through its return value.
TEST(JUnitWriter, StreamThatFailsIsReported) {
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    const std::vector<JUnitCase> cases{{"1: status", 0, Outcome::Passed, ""}};
    EXPECT_FALSE(WriteJUnit(out, "s", cases, nullptr));
}

struct SuiteNameCase {
    std::string what;
    std::string path;
    std::string name;
};

class JUnitSuiteNames : public ::testing::TestWithParam<SuiteNameCase> {};

TEST_P(JUnitSuiteNames, FileNameWithoutExtension) {
    EXPECT_EQ(JUnitSuiteName(GetParam().path), GetParam().name);
}

// Folders are cut first and then the last extension: a.d/b/rig.test.vmx gives rig.test, so the dot
// in the folder name plays no part. A dot that starts the file name begins no extension, hence
// .rig stays whole.
INSTANTIATE_TEST_SUITE_P(Paths, JUnitSuiteNames,
                         ::testing::Values(SuiteNameCase{"plain", "rig.vmx", "rig"},
                                           SuiteNameCase{"in a folder", "a.d/b/rig.test.vmx",
                                                         "rig.test"},
                                           SuiteNameCase{"no extension", "scripts/rig", "rig"},
                                           SuiteNameCase{"hidden file", "/x/.rig", ".rig"},
                                           SuiteNameCase{"standard input", "stdin", "stdin"}),
                         testsupport::NameFromWhat{});

}  // namespace
}  // namespace vmx::cli
