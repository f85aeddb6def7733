// vmx7804: the operator panel. Options: --simulate, --plot, --trace FILE, --version, --help;
// Qt's own options (such as -platform) pass through to Qt.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>

#include "panel/VMX7804.h"

namespace {

void PrintVersion() {
    std::printf("%.*s %.*s\n%.*s\n", int(vmx::kAppName.size()), vmx::kAppName.data(),
                int(vmx::kAppVersion.size()), vmx::kAppVersion.data(),
                int(vmx::kAppDescription.size()), vmx::kAppDescription.data());
}

void PrintHelp(const char* program) {
    std::printf(
        "Usage: %s [--simulate] [--plot] [--trace FILE] [Qt options]\n"
        "%.*s\n"
        "\n"
        "Options:\n"
        "  --simulate   run on the simulated board instead of the USB bridge\n"
        "  --plot       open the plot of speed and counter beside the panel (F2 opens it too)\n"
        "  --trace FILE write every register access to FILE (- for standard error)\n"
        "  --version    print the name, version and description, then exit\n"
        "  --help       print this help, then exit\n",
        program, int(vmx::kAppDescription.size()), vmx::kAppDescription.data());
}

bool HasEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool HasPlatformArgument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintHelp(argv[0]);
            return EXIT_SUCCESS;
        }
        if (arg == "--version" || arg == "-v") {
            PrintVersion();
            return EXIT_SUCCESS;
        }
    }
    // Without any display Qt would abort with a message about platform plugins.
    if (!HasEnv("DISPLAY") && !HasEnv("WAYLAND_DISPLAY") && !HasEnv("QT_QPA_PLATFORM") &&
        !HasPlatformArgument(argc, argv)) {
        std::fprintf(stderr,
                     "%s: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "The panel is a desktop window and needs a graphical session. To try it "
                     "without one, run it with QT_QPA_PLATFORM=offscreen.\n",
                     argv[0]);
        return EXIT_FAILURE;
    }

    QApplication application(argc, argv);  // takes Qt's own options out of argv
    QApplication::setApplicationName(
        QString::fromUtf8(vmx::kAppName.data(), qsizetype(vmx::kAppName.size())));
    QApplication::setApplicationVersion(
        QString::fromUtf8(vmx::kAppVersion.data(), qsizetype(vmx::kAppVersion.size())));
    QApplication::setDesktopFileName(QStringLiteral("vmx7804"));

    vmx::PanelOptions options;
    std::ofstream traceFile;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--simulate") {
            options.simulate = true;
        } else if (arg == "--plot") {
            options.plot = true;
        } else if (arg == "--trace") {
            if (i + 1 == argc) {
                std::fprintf(stderr, "%s: --trace needs a file (- for standard error)\n", argv[0]);
                return 2;
            }
            const std::string_view path = argv[++i];
            if (path == "-") {
                options.trace = &std::cerr;
                continue;
            }
            traceFile.open(std::string(path), std::ios::out | std::ios::trunc);
            if (!traceFile) {
                std::fprintf(stderr, "%s: cannot write the trace '%s'\n", argv[0], argv[i]);
                return 2;
            }
            options.trace = &traceFile;
        } else {
            std::fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help'.\n", argv[0], argv[i],
                         argv[0]);
            return 2;
        }
    }

    vmx::PanelApp app(options);
    app.Start();
    return EXIT_SUCCESS;
}
