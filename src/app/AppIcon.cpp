#include "AppIcon.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

QImage DrawAppIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // A navy tile with a pale "page" of byte cells, one of them marked.
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.18, s * 0.18);
    p.fillPath(tile, QColor(0x1F, 0x3A, 0x7A));
    const QRectF page(s * 0.16, s * 0.16, s * 0.68, s * 0.68);
    p.fillRect(page, QColor(0xF4, 0xF1, 0xE4));
    const int cells = 4;
    const qreal cell = page.width() / cells;
    for (int r = 0; r < cells; ++r) {
        for (int c = 0; c < cells; ++c) {
            const QRectF rc(page.left() + c * cell + cell * 0.18, page.top() + r * cell + cell * 0.18, cell * 0.64,
                            cell * 0.64);
            const bool marked = (r == 1 && c == 2);
            p.fillRect(rc, marked ? QColor(0xE0, 0x6C, 0x1A)
                                  : ((r + c) % 2 ? QColor(0x00, 0x00, 0x80) : QColor(0x4A, 0x78, 0xD0)));
        }
    }
    p.end();
    return image;
}
