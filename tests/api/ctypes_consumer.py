"""libvorndex from Python through ctypes, as a foreign-function caller uses it:
the diagnostics readers, a path composed through a server alias and a file
read from a vorndexd that serves it.

Usage: python3 ctypes_consumer.py LIBRARY VORNDEXD
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import unittest

LIBRARY, VORNDEXD = sys.argv[1], sys.argv[2]
lib = ctypes.CDLL(LIBRARY)

SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA, SQL_ERROR = 0, 1, 100, -1
SQL_NTS = -3
Area = ctypes.c_void_p
File = ctypes.c_void_p
i16, i32, char_p = ctypes.c_int16, ctypes.c_int32, ctypes.c_char_p


def declare(name, result, *arguments):
    function = getattr(lib, name)
    function.restype = result
    function.argtypes = list(arguments)
    return function


VxVersion = declare("VxVersion", char_p)
VxDiagCreate = declare("VxDiagCreate", Area, Area)
VxDiagDestroy = declare("VxDiagDestroy", None, Area)
VxDiagReturnCode = declare("VxDiagReturnCode", i16, Area)
VxDiagRecordCount = declare("VxDiagRecordCount", i32, Area)
VxDiagGetRecord = declare("VxDiagGetRecord", i16, Area, i32, ctypes.c_char_p, ctypes.POINTER(i32),
                          ctypes.POINTER(i16), ctypes.c_char_p, i32, ctypes.POINTER(i32))
VxComposePath = declare("VxComposePath", i16, Area, char_p, i32, char_p, i32, ctypes.c_char_p, i32)
VxProfileGetString = declare("VxProfileGetString", i32, char_p, char_p, char_p, ctypes.c_char_p, i32, char_p)
VxRemoteFileOpen = declare("VxRemoteFileOpen", File, Area, char_p, char_p, ctypes.POINTER(ctypes.c_int))
VxRemoteFileGets = declare("VxRemoteFileGets", ctypes.c_void_p, ctypes.c_char_p, i32, File,
                           ctypes.POINTER(ctypes.c_int))
VxRemoteFileClose = declare("VxRemoteFileClose", ctypes.c_int, File, ctypes.POINTER(ctypes.c_int))


def record(area, number, size=513):
    """(return of the reader, SQLSTATE, native error, return code, message, whole length)"""
    state = ctypes.create_string_buffer(6)
    native, code, length = i32(), i16(), i32()
    message = ctypes.create_string_buffer(size)
    result = VxDiagGetRecord(area, number, state, ctypes.byref(native), ctypes.byref(code), message, size,
                             ctypes.byref(length))
    return result, state.value, native.value, code.value, message.value, length.value


class Diagnostics(unittest.TestCase):
    def setUp(self):
        self.area = VxDiagCreate(None)
        self.assertTrue(self.area)

    def tearDown(self):
        VxDiagDestroy(self.area)

    def cut(self):
        out = ctypes.create_string_buffer(4)
        self.assertEqual(VxComposePath(self.area, b"C:\\data", SQL_NTS, b"x.ini", SQL_NTS, out, 4),
                         SQL_SUCCESS_WITH_INFO)

    def test_version(self):
        self.assertEqual(VxVersion(), b"1.0.0")

    def test_empty_one_many(self):
        self.assertEqual(VxDiagRecordCount(self.area), 0)
        self.assertEqual(record(self.area, 1)[0], SQL_NO_DATA)
        self.cut()
        self.assertEqual(record(self.area, 1), (SQL_SUCCESS, b"01004", 1, 1, b"Daten wurden abgeschnitten ", 27))
        for _ in range(9):
            self.cut()
        self.assertEqual(VxDiagRecordCount(self.area), 10)
        self.assertEqual(record(self.area, 10)[1], b"01004")
        self.assertEqual(record(self.area, 11)[0], SQL_NO_DATA)
        self.assertEqual(VxDiagReturnCode(self.area), SQL_SUCCESS_WITH_INFO)

    def test_message_longer_than_the_buffer(self):
        self.cut()
        result, _, _, _, message, length = record(self.area, 1, size=8)
        self.assertEqual((result, message, length), (SQL_SUCCESS_WITH_INFO, b"Daten w", 27))


class ThroughAnAlias(unittest.TestCase):
    """vorndexd on a free port, named as the server "srv" in vorndex.ini."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        root = os.path.join(cls.scratch.name, "served")
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "lines.txt"), "w") as f:
            f.write("one\ntwo\n")
        cls.server = subprocess.Popen([VORNDEXD, "--root", root, "--tcp", "127.0.0.1:0"],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = cls.server.stdout.readline()
        if not line.startswith("listening tcp "):
            cls.server.kill()
            raise RuntimeError("vorndexd did not listen: " + line)
        port = line.strip().rsplit(":", 1)[1]
        windir = os.path.join(cls.scratch.name, "windir")
        os.makedirs(windir)
        with open(os.path.join(windir, "vorndex.ini"), "w") as f:
            f.write("[srv]\nConnect='Protocol=TCP;Host=127.0.0.1;Port=%s'\n" % port)
        os.environ["VORNDEX_WINDIR"] = windir

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        cls.server.stdout.close()
        cls.scratch.cleanup()

    def test_profile_names_the_alias(self):
        out = ctypes.create_string_buffer(64)
        self.assertEqual(VxProfileGetString(b"", b"", None, out, 64, b"vorndex.ini"), 3)
        self.assertEqual(out.raw[:5], b"srv\0\0")

    def test_compose_open_read(self):
        area = VxDiagCreate(None)
        path = ctypes.create_string_buffer(512)
        self.assertEqual(VxComposePath(area, b"//srv/docs", SQL_NTS, b"lines.txt", SQL_NTS, path, 512), SQL_SUCCESS)
        VxDiagDestroy(area)
        self.assertEqual(path.value, b"//srv/docs/lines.txt")
        error = ctypes.c_int(-1)
        handle = VxRemoteFileOpen(None, path.value, b"r", ctypes.byref(error))
        self.assertTrue(handle, "open failed with error %d" % error.value)
        lines = []
        line = ctypes.create_string_buffer(64)
        while VxRemoteFileGets(line, 64, handle, ctypes.byref(error)):
            lines.append(line.value)
        self.assertEqual((lines, error.value), ([b"one\n", b"two\n"], 0))
        self.assertEqual(VxRemoteFileClose(handle, ctypes.byref(error)), 0)
        self.assertFalse(VxRemoteFileOpen(None, b"//srv/docs/missing.txt", b"r", ctypes.byref(error)))
        self.assertEqual(error.value, 2)

    def test_refusal_as_a_record(self):
        area = VxDiagCreate(None)
        path = ctypes.create_string_buffer(512)
        self.assertEqual(VxComposePath(area, b"//srv/..", SQL_NTS, b"x", SQL_NTS, path, 512), SQL_ERROR)
        result, _, _, code, message, _ = record(area, 1)
        VxDiagDestroy(area)
        self.assertEqual((result, code), (SQL_SUCCESS, -1))
        self.assertIn("Der Pfad liegt außerhalb", message.decode("cp1252"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
