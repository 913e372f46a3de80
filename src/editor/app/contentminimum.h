// The least size of a resizable dialog that shows or changes controls while it is open.
//
// A window given an explicit minimum size is no longer raised by its layout when its content
// grows (a tab page made when first shown, controls shown for another choice, a list widened
// to its columns), so texts were cut at the size it opened with.  KeepContentMinimum gives the
// window the larger of a least size and what its layout needs, again after every layout
// change of the window, and the window grows when it is smaller than that (it never shrinks).
#pragma once

#include <QSize>

class QWidget;

void KeepContentMinimum(QWidget* window, QSize least);
