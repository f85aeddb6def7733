// Writes a JUnit document of every outcome with texts that test the escaping to the file
// named by the first argument, for test_junit.py to read with a strict XML parser.

#include <fstream>
#include <string>
#include <vector>

#include "cli/junit.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using Outcome = vmx::cli::JUnitCase::Outcome;
    const std::string tricky =
        "a<b & \"c\" 'd' ]]> \x01\x1b\x7f \xff\xc3( tab\there\nline two\rCR Stra\xc3\x9f"
        "e \xe2\x82\xac";
    const std::vector<vmx::cli::JUnitCase> cases{
        {"1: set-speed --fl 100 --start fl", 0.0031, Outcome::Passed, ""},
        {"2: move 1600", 0.25, Outcome::Failed, tricky},
        {"3: wait", 0, Outcome::Skipped, "not run: line 2 failed"},
        {"0: bridge", 1e-7, Outcome::Error, "the bridge did not come up: USB1 not responding"},
    };
    const std::string trace = "/tmp/a \"b\" & <c>.trace";
    std::ofstream out(argv[1]);
    return vmx::cli::WriteJUnit(out, "rig<1>", cases, &trace) ? 0 : 1;
}
