// The program's icon as a picture: one drawing for the window's icon and for
// the icon files installed for the desktop, so the two cannot differ.
#pragma once

#include <QImage>

// The icon at size × size pixels, transparent around the tile.
QImage DrawAppIcon(int size);
