#!/bin/sh
# `cmake --install` into a throw-away prefix: the program, a valid menu entry whose window
# class is the one the program gives its windows, the icon at every theme size and the
# licences. Arguments: the build folder and the source folder.
set -eu
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install: $*" >&2; exit 1; }

[ -x "$prefix/bin/korvik-desktop" ] || fail "no bin/korvik-desktop"
entry=$prefix/share/applications/app.korvik.desktop
[ -f "$entry" ] || fail "no share/applications/app.korvik.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate: $entry"
grep -qx 'Categories=System;TerminalEmulator;' "$entry" || fail "Categories"
grep -qx 'Exec=korvik-desktop' "$entry" || fail "Exec"
class=$(sed -n 's/^constexpr const char\* kAppId = "\(.*\)";$/\1/p' "$source/app/src/app_start.cpp")
[ -n "$class" ] || fail "no window class in app_start.cpp"
grep -qx "StartupWMClass=$class" "$entry" || fail "StartupWMClass is not $class"
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 48 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
  # The PNG header's width and height: big-endian, after the signature and IHDR's tag.
  set -- $(od -An -tu1 -j16 -N8 "$png" 2>/dev/null) 0 0 0 0 0 0 0 0
  [ $(($3 * 256 + $4)) -eq "$size" ] && [ $(($7 * 256 + $8)) -eq "$size" ] ||
    fail "$png is no $size x $size PNG"
done
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" || fail "no scalable icon"
for licence in THIRD-PARTY-NOTICES.md themes/LICENSE.txt fonts/JetBrainsMono-LICENSE.txt \
  fonts/SpaceGrotesk-LICENSE.txt fonts/Roboto-LICENSE.txt; do
  [ -s "$prefix/share/doc/korvik/$licence" ] || fail "no share/doc/korvik/$licence"
done
echo "install: ok"
