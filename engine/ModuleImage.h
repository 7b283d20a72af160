// A fresh image of the host build of the module: every module global back to
// its value in the image, so each scenario starts as a freshly loaded module.
#pragma once

namespace engine {

// Restores every module global to its value in the image. The host engine's
// constructor calls it; nothing else needs to.
void ResetModuleImage();

}  // namespace engine
