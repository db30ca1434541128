#!/usr/bin/env python3
"""Packs PNG images into a Windows icon (ICO) and draws a preview sheet of an ICO.

  ico_tool.py pack OUT.ico IN.png...   every image stored as PNG (Vista and later read them);
                                       each must be a square 8-bit RGBA PNG of 1..256 pixels
  ico_tool.py preview IN.ico OUT.png   every image on a light and a dark strip, with the 16
                                       and 32 pixel images also enlarged 8x and 4x without
                                       smoothing, so their pixels can be judged
  ico_tool.py shot IN.xwd OUT.png      an X window dump (xwd) as a PNG enlarged 4x; prints how
                                       many of its pixels have the badge's orange

Standard library only (zlib, struct): the icon is made on a Debian machine with nothing but
python3 and librsvg2-bin, and ImageMagick's ICO writer would store small sizes as bitmaps.
"""
import struct
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_chunks(data):
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError("not a PNG")
    pos = len(PNG_SIGNATURE)
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        yield kind, data[pos + 8:pos + 8 + length]
        pos += 12 + length


def png_header(data):
    kind, body = next(png_chunks(data))
    if kind != b"IHDR":
        raise ValueError("PNG without IHDR first")
    width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
    return width, height, depth, color, interlace


def pack(out_path, png_paths):
    images = []
    for path in png_paths:
        with open(path, "rb") as f:
            data = f.read()
        width, height, depth, color, _ = png_header(data)
        if width != height or not 1 <= width <= 256:
            raise ValueError(f"{path}: {width}x{height}, want a square of 1..256 pixels")
        if depth != 8 or color != 6:
            raise ValueError(f"{path}: bit depth {depth}, colour type {color}; want 8-bit RGBA")
        images.append((width, data))
    images.sort(key=lambda image: image[0])
    header = struct.pack("<HHH", 0, 1, len(images))
    directory = b""
    offset = 6 + 16 * len(images)
    for width, data in images:
        # Width and height 256 are written as 0; 32 bits per pixel, one plane, no palette.
        side = width % 256
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out_path, "wb") as f:
        f.write(header + directory + b"".join(data for _, data in images))


def read_ico(path):
    with open(path, "rb") as f:
        data = f.read()
    _, kind, count = struct.unpack("<HHH", data[:6])
    if kind != 1:
        raise ValueError("not an icon")
    images = []
    for i in range(count):
        _, _, _, _, _, _, size, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
        images.append(data[offset:offset + size])
    return images


def decode_rgba(data):
    """Pixels of an 8-bit RGBA, non-interlaced PNG as rows of bytes."""
    width, height, depth, color, interlace = png_header(data)
    if depth != 8 or color != 6 or interlace != 0:
        raise ValueError("preview reads 8-bit RGBA non-interlaced PNGs only")
    raw = zlib.decompress(b"".join(body for kind, body in png_chunks(data) if kind == b"IDAT"))
    stride = width * 4
    rows = []
    prev = bytearray(stride)
    pos = 0
    for _ in range(height):
        kind = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = prev[i]
            up_left = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                line[i] = (line[i] + pred) & 0xFF
        rows.append(line)
        prev = line
    return width, height, rows


def encode_rgb(width, height, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * width * 3:(y + 1) * width * 3]) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return PNG_SIGNATURE + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def preview(ico_path, out_path):
    images = [decode_rgba(data) for data in read_ico(ico_path)]
    # Each image as it is, then the small ones enlarged (scale 8 for 16 px, 4 for 32 px).
    tiles = [(image, 1) for image in images]
    tiles += [(image, 256 // image[0] // 2) for image in images if image[0] in (16, 32)]
    pad = 16
    width = pad + sum(image[0] * scale + pad for image, scale in tiles)
    strip = pad + max(image[1] * scale for image, scale in tiles) + pad
    backgrounds = [(243, 243, 243), (32, 32, 32)]  # light and dark taskbars
    height = strip * len(backgrounds)
    pixels = bytearray(width * height * 3)
    for band, bg in enumerate(backgrounds):
        for y in range(band * strip, (band + 1) * strip):
            for x in range(width):
                pixels[(y * width + x) * 3:(y * width + x) * 3 + 3] = bytes(bg)
        x0 = pad
        for (w, h, rows), scale in tiles:
            y0 = band * strip + pad
            for y in range(h * scale):
                row = rows[y // scale]
                for x in range(w * scale):
                    r, g, b, a = row[(x // scale) * 4:(x // scale) * 4 + 4]
                    i = ((y0 + y) * width + x0 + x) * 3
                    pixels[i:i + 3] = bytes((c * a + bg_c * (255 - a)) // 255 for c, bg_c in zip((r, g, b), bg))
            x0 += w * scale + pad
    with open(out_path, "wb") as f:
        f.write(encode_rgb(width, height, pixels))


BADGE_ORANGE = (0xF2, 0x6A, 0x1B)


def shot(xwd_path, out_path, scale=4):
    with open(xwd_path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel not in (24, 32):
        raise ValueError(f"xwd with {bits_per_pixel} bits per pixel; want a true-colour dump")
    step = bits_per_pixel // 8
    pos = header_size + 12 * ncolors
    rows = []
    orange = 0
    for y in range(height):
        row = bytearray()
        for x in range(width):
            p = data[pos + y * bytes_per_line + x * step:pos + y * bytes_per_line + (x + 1) * step]
            v = int.from_bytes(p, "little" if byte_order == 0 else "big")
            rgb = ((v >> 16) & 255, (v >> 8) & 255, v & 255)
            if all(abs(a - b) <= 24 for a, b in zip(rgb, BADGE_ORANGE)):
                orange += 1
            row += bytes(rgb) * scale
        rows += [row] * scale
    with open(out_path, "wb") as f:
        f.write(encode_rgb(width * scale, height * scale, b"".join(rows)))
    print(orange)


def main(argv):
    if len(argv) >= 3 and argv[1] == "pack":
        pack(argv[2], argv[3:])
    elif len(argv) == 4 and argv[1] == "preview":
        preview(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "shot":
        shot(argv[2], argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
