#pragma once

// The whiteboard's drawing tools and pen widths, passed around as integers.
enum PenType { Pen = 0, Line = 1, Rectangle = 2, Ellipse = 3, Arrow = 4, Eraser = 5, LaserPointer = 6 };
enum PenWidth { Thin = 2, Medium = 4, Thick = 8 };
