// The control: the same kind of source naming a shared header that the stub links compiles.
#include "peimage/ImageView.h"

int WingsProbe() { return static_cast<int>(sizeof(peimage::ImageView)); }
