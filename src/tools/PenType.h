#pragma once

// The whiteboard's drawing tools; the slide bar uses the values as the ids of
// its tool buttons and passes them around as integers. 5 is not used.
enum PenType { Pencil = 0, Line = 1, Rectangle = 2, Circle = 3, Eraser = 4, Ray = 6 };

// Pen widths, in pixels of the page image.
enum PenWidth { Light = 1, Regular = 3, Bold = 5 };
