#!/usr/bin/env python3
"""The same anchor as bare_qt_window.cpp in PyQt6: eleven tab buttons, eleven simple pages, all built
before the window is shown; prints the wall-clock time in milliseconds since the epoch once the
window is shown and the pending events are processed once, then exits."""

import sys
import time

from PyQt6.QtWidgets import (QApplication, QFormLayout, QFrame, QHBoxLayout, QLabel, QLineEdit,
                             QMainWindow, QPlainTextEdit, QPushButton, QStackedWidget, QVBoxLayout,
                             QWidget)

PAGES = 11
FIELDS = 6


def make_page(number, parent):
    page = QWidget(parent)
    layout = QVBoxLayout(page)
    form = QFormLayout()
    for row in range(FIELDS):
        form.addRow(f"Field {number}.{row}", QLineEdit(page))
    layout.addLayout(form)
    layout.addWidget(QPushButton("Run", page))
    layout.addWidget(QPlainTextEdit(page), 1)
    return page


def main():
    app = QApplication(sys.argv)
    window = QMainWindow()
    window.setWindowTitle("Bare Qt window")
    window.resize(1280, 900)
    central = QWidget(window)
    layout = QVBoxLayout(central)
    layout.setContentsMargins(0, 0, 0, 0)
    bar = QFrame(central)
    bar_layout = QHBoxLayout(bar)
    stack = QStackedWidget(central)
    for number in range(PAGES):
        button = QPushButton(f"Tab {number + 1}", bar)
        bar_layout.addWidget(button, 1)
        stack.addWidget(make_page(number, stack))
        button.clicked.connect(lambda _=False, n=number: stack.setCurrentIndex(n))
    layout.addWidget(bar)
    layout.addWidget(stack, 1)
    layout.addWidget(QLabel("Tooltip: Hover over a control to see what it does.", central))
    window.setCentralWidget(central)
    stack.setCurrentIndex(PAGES - 1)
    window.show()
    app.processEvents()
    print(round(time.time() * 1000), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
