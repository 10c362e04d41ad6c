#pragma once
// The two level pictures of the port panel, drawn once at start-up: a raised grey square tile with
// a thick black ring (the bit reads 0) or a red plus sign (the bit reads 1). Both fully opaque.

#include <QPixmap>

namespace bitpanel {

// Side of a level picture in pixels.
inline constexpr int KLevelPictureSize = 24;

// Picture 0 (low) or 1 (high) of the panel's image list, KLevelPictureSize square.
QPixmap DrawLevelPicture(int Index);

} // namespace bitpanel
