/*
 * Prepares a draw list for use without an ImGui context, building the atlas first because the
 * shared data takes its white pixel from it.
 */
#include "quorvel/desktop/testing/draw_canvas.h"

namespace quorvel::desktop::testing {

DrawCanvas::DrawCanvas() {
  font = atlas.AddFontDefault();
  atlas.Build();
  atlas.SetTexID(reinterpret_cast<ImTextureID>(7)); // NOLINT: any id; nothing draws
  shared.TexUvWhitePixel = atlas.TexUvWhitePixel;
  shared.Font = font;
  shared.FontSize = font->FontSize;
  shared.SetCircleTessellationMaxError(0.3f);
  shared.ClipRectFullscreen = {-8192, -8192, 8192, 8192};
  // Adds the first draw command, which the shapes painted later are appended to.
  list._ResetForNewFrame();
}

} // namespace quorvel::desktop::testing
