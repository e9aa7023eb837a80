"""Asks a top-level X window to close, as a window manager's close button does (WM_DELETE_WINDOW),
through libX11 with ctypes: there is no window manager under Xvfb."""

import ctypes
import ctypes.util

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                            ctypes.POINTER(ctypes.c_uint)]
_x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XFree.argtypes = [ctypes.c_void_p]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(display, title):
    """Sends WM_DELETE_WINDOW to every top-level window named `title`; returns how many."""
    dpy = _x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display}")
    try:
        root = _x11.XDefaultRootWindow(dpy)
        root_ret, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        _x11.XQueryTree(dpy, root, ctypes.byref(root_ret), ctypes.byref(parent), ctypes.byref(children),
                        ctypes.byref(count))
        protocols = _x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        delete = _x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        sent = 0
        for i in range(count.value):
            name = ctypes.c_char_p()
            if _x11.XFetchName(dpy, children[i], ctypes.byref(name)) and name.value == title.encode():
                event = _Event()
                event.client.type = 33  # ClientMessage
                event.client.window = children[i]
                event.client.message_type = protocols
                event.client.format = 32
                event.client.data[0] = delete
                _x11.XSendEvent(dpy, children[i], 0, 0, ctypes.byref(event))
                sent += 1
            if name:
                _x11.XFree(name)
        if children:
            _x11.XFree(children)
        _x11.XFlush(dpy)
        return sent
    finally:
        _x11.XCloseDisplay(dpy)
