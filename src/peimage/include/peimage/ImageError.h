// Result codes of loading and saving an image, their message texts, and the one way a
// text is shown to the user.
#pragma once

// Each failure has its own row of ImageErrorMessages. Callers of Load show row 1
// (OpenFailed) whatever Load returned.
enum class ImageError : int {
  Ok = 0,
  OpenFailed = 1,
  NotPe = 2,
  NoMemory = 3,
  EmptyFile = 4,
  NoRoomForSection = 5,
  TooManySections = 6,
};

extern const char* const ImageErrorMessages[18];

// A message box owned by the active window, titled "ERROR", with the error icon and an
// OK button; returns when it is closed. Natively the text goes to standard error as
// "ERROR: <text>". Codes outside the table show nothing.
void ShowImageError(int code);
inline void ShowImageError(ImageError code) { ShowImageError(static_cast<int>(code)); }
