#pragma once
// The folder a test case writes its files in. Two runs of the suite side by side (two CI jobs
// on one runner, two checkouts) and the cases CTest runs at once never share a file: each case
// gets a fresh folder, made under TEST_TMPDIR when that is set and under the system's temporary
// folder (TMPDIR, else /tmp) when not, with a name no other case or process can have.
//
// The folder is made at the first call within a test case and goes at the case's end: removed
// when the case passed, kept when it failed, with a line on standard error saying where.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vmx::testsupport {

// This test case's folder. Throws std::runtime_error, naming the folder, when it cannot be
// made, and std::logic_error when called outside a test case.
const std::filesystem::path& TestFolder();

// A path in this test case's folder.
std::string TestFile(std::string_view name);

// Makes `target` appear whole or not at all to any reader, another run of the suite writing
// the same name included: `write` writes the file at the path it is given, beside the target
// under a name of this process, which then replaces the target in one rename. False, with
// nothing left behind, when `write` returns false or the rename fails.
bool WriteWhole(const std::filesystem::path& target,
                const std::function<bool(const std::string& path)>& write);

}  // namespace vmx::testsupport
