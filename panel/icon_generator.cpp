// Writes the application icon as PNG files for the desktop entry: <dir>/vmx7804-32.png and
// <dir>/vmx7804-16.png. Run at build time; the pictures come from the same code the panel
// draws its window icon with.

#include <QImage>
#include <QString>
#include <cstdio>

#include "panel/app_icon.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const QString directory = QString::fromLocal8Bit(argv[1]);
    for (int size : {32, 16}) {
        // Stored with a 16-entry colour table: the picture uses nothing else.
        const QImage image = vmx::DrawAppIcon(size).convertToFormat(QImage::Format_Indexed8);
        const QString path = QStringLiteral("%1/vmx7804-%2.png").arg(directory).arg(size);
        if (!image.save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
