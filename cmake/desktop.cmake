# The desktop pieces of the platform layer: the session bus through sd-bus
# (the tray icon and the notifications), X11's clipboard through xcb and its
# XFixes extension (the clipboard watch) and libpng (the tray icon's
# pictures). None of them is a toolkit; each is used only when the desktop
# is there at run time. The top-level list links them into vtl_plat.
pkg_check_modules(VTL_DESKTOP REQUIRED IMPORTED_TARGET libsystemd xcb xcb-xfixes libpng)
