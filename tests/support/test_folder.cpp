/*
 * Holds the running test case's folder in one listener object, which TestFolder and TestFile reach
 * through TheFolders. The path is filled in on first use and forgotten in OnTestEnd, so the next
 * case that asks gets a new folder. A mutex guards the path in both places. WriteWhole shares none
 * of this state and works on whatever target it is given.
 */
#include "tests/support/test_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vmx::testsupport {
namespace {

// Long enough to tell the case, short enough that a socket path inside still fits.
constexpr std::size_t kNameLimit = 24;

std::filesystem::path Base() {
    const char* configured = std::getenv("TEST_TMPDIR");
    // An empty TEST_TMPDIR counts as unset; taken as a path, it would put the folders in the
    // current directory.
    if (configured != nullptr && *configured != '\0') return configured;
    return std::filesystem::temp_directory_path();  // TMPDIR, else /tmp
}

// "vmx-Suite.Name-XXXXXX", with anything but letters, digits, '.' and '-' as '_' (the names
// of parameterised cases carry '/').
std::string Template(const ::testing::TestInfo& test) {
    std::string name = std::string(test.test_suite_name()) + "." + test.name();
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '-') c = '_';
    }
    // Suite and case name share the 24 characters, so the folder's name is at most 4 + 24 + 7 = 35
    // long. Names that become equal by the cut are still told apart by what mkdtemp puts for the
    // X's.
    if (name.size() > kNameLimit) name.resize(kNameLimit);
    return "vmx-" + name + "-XXXXXX";
}

class Folders final : public ::testing::EmptyTestEventListener {
  public:
    // The reference returned is good only until the case ends, when OnTestEnd resets the optional
    // it points into.
    const std::filesystem::path& Current() {
        const std::lock_guard lock(mutex_);
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (test == nullptr) throw std::logic_error("TestFolder() called outside a test case");
        if (!folder_) folder_ = Make(*test);
        return *folder_;
    }

    void OnTestEnd(const ::testing::TestInfo& test) override {
        const std::lock_guard lock(mutex_);
        if (!folder_) return;
        if (test.result()->Failed()) {
            std::fprintf(stderr, "kept the files of %s.%s in %s\n", test.test_suite_name(),
                         test.name(), folder_->c_str());
        } else {
            std::error_code ignored;  // a file still open elsewhere must not fail a passed case
            std::filesystem::remove_all(*folder_, ignored);
        }
        folder_.reset();
    }

  private:
    static std::filesystem::path Make(const ::testing::TestInfo& test) {
        const std::filesystem::path base = Base();
        std::error_code error;
        // The error is not looked at here: without a usable base, mkdtemp fails below and throws.
        std::filesystem::create_directories(base, error);
        std::string path = (base / Template(test)).string();
        // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a
        // NUL.
        std::vector<char> buffer(path.begin(), path.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) {
            throw std::runtime_error("cannot make the test's folder " + path + ": " +
                                     std::strerror(errno));
        }
        return std::filesystem::path(buffer.data());
    }

    std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
};

// Owned by GoogleTest's listener list from before main runs, so every case's end is heard.
Folders& TheFolders() {
    static Folders* const folders = [] {
        auto* made = new Folders;
        ::testing::UnitTest::GetInstance()->listeners().Append(made);
        return made;
    }();
    return *folders;
}
// Initialising this reference is what makes the call before main.
[[maybe_unused]] const Folders& kRegistered = TheFolders();

}  // namespace

const std::filesystem::path& TestFolder() {
    return TheFolders().Current();
}

std::string TestFile(std::string_view name) {
    return (TestFolder() / name).string();
}

bool WriteWhole(const std::filesystem::path& target,
                const std::function<bool(const std::string& path)>& write) {
    std::filesystem::path part = target;
    // The suffix goes on the full path, so the part file lies in the target's own directory and
    // the rename stays within one file system.
    part += ".part-" + std::to_string(::getpid());
    std::error_code error;
    if (write(part.string())) {
        std::filesystem::rename(part, target, error);
        if (!error) return true;
    }
    std::filesystem::remove(part, error);
    return false;
}

}  // namespace vmx::testsupport
