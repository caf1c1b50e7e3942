// Writes the program's icon as PNG files for the desktop's icon theme, from
// the same drawing the window uses. Usage: make_icons <output dir> <size>...
// writes <output dir>/tavilon-<size>.png for each size.
#include "AppIcon.h"

#include <QDir>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_icons <output dir> <size>...\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "make_icons: cannot create %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        const long size = std::strtol(argv[i], &end, 10);
        if (*end != '\0' || size < 1 || size > 1024) {
            std::fprintf(stderr, "make_icons: %s is not a size from 1 to 1024\n", argv[i]);
            return 2;
        }
        const QString path = dir.filePath(QStringLiteral("tavilon-%1.png").arg(size));
        if (!DrawAppIcon(int(size)).save(path, "PNG")) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
