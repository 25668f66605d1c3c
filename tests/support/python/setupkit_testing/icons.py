"""Icon files (.ico) for the identity tests: bitmap images and PNG-compressed ones, built
from nothing but the standard library."""

import struct
import zlib


def png_image(width, height, rgba=(200, 30, 30, 255)):
    """A PNG stream of one colour."""
    raw = b"".join(b"\0" + bytes(rgba) * width for _ in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def bitmap_image(width, height, bgra=(30, 30, 200, 255)):
    """A 32-bit icon bitmap: the header (twice the height: colour and mask), the pixels
    and the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 32, 0, 0, 0, 0, 0, 0)
    mask = b"\0" * (((width + 31) // 32) * 4 * height)
    return header + bytes(bgra) * (width * height) + mask


def icon_file(images):
    """An .ico file of (width, height, bytes) images, in that order."""
    # Joined once: the refusal tables build files of tens of thousands of images at import.
    entries = [struct.pack("<HHH", 0, 1, len(images))]
    at = 6 + 16 * len(images)
    for width, height, image in images:
        entries.append(struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32,
                                   len(image), at))
        at += len(image)
    return b"".join(entries + [image for _, _, image in images])


def vendor_icon():
    """Three sizes, the largest PNG-compressed, as a vendor's icon usually is."""
    return icon_file([(16, 16, bitmap_image(16, 16)), (32, 32, bitmap_image(32, 32)),
                      (256, 256, png_image(256, 256))])
