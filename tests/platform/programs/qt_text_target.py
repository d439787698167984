#!/usr/bin/python3
# A Qt window with one plain-text editor that receives typed text, for the
# typing tests and benchmark (protocol: see TypingTarget::start_program).
# Usage: qt_text_target.py READY_FILE TYPED_FILE
import os
import sys

# No input method or accessibility bus: keys go straight to the editor.
os.environ["QT_QPA_PLATFORM"] = "xcb"
os.environ.pop("QT_IM_MODULE", None)
os.environ["NO_AT_BRIDGE"] = "1"
os.environ["QT_ACCESSIBILITY"] = "0"

from PyQt5.QtCore import QTimer  # noqa: E402
from PyQt5.QtGui import QTextCursor  # noqa: E402
from PyQt5.QtWidgets import QApplication, QPlainTextEdit  # noqa: E402


def main():
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} READY_FILE TYPED_FILE", file=sys.stderr)
        return 2
    ready, typed_path = sys.argv[1], sys.argv[2]
    typed = open(typed_path, "ab", buffering=0)
    app = QApplication(sys.argv[:1])
    editor = QPlainTextEdit()
    editor.resize(600, 120)
    document = editor.document()

    # Every insertion, as it happens (typing only ever inserts). The file
    # keeps the text; the editor is emptied now and then, since a long text
    # makes every insertion slower.
    def on_change(position, removed, added):
        if added <= 0:
            return
        cursor = QTextCursor(document)
        cursor.setPosition(position)
        cursor.setPosition(position + added, QTextCursor.KeepAnchor)
        text = cursor.selectedText().replace("\u2029", "\n")
        typed.write(text.encode("utf-8", "surrogatepass"))
        if document.characterCount() > 200:
            QTimer.singleShot(0, editor.clear)

    document.contentsChange.connect(on_change)

    # Reported once the window is on the screen and can take keys.
    def report_when_exposed():
        handle = editor.windowHandle()
        if handle is None or not handle.isExposed():
            return
        exposed.stop()
        tmp = ready + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{int(editor.winId())} {os.getpid()}")
        os.rename(tmp, ready)

    editor.show()
    editor.setFocus()
    exposed = QTimer()
    exposed.timeout.connect(report_when_exposed)
    exposed.start(10)
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())
