// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

class QWidget;

// The launcher window has no frame of a window manager or of the toolkit's Wayland decorations,
// and its outline is its background picture's alpha channel on every desktop: on X11 the mask
// shapes the window (drawing and input, also without a compositor); on Wayland, where a client
// cannot shape its surface, the background is translucent so the compositor shows what lies
// beneath through the picture's transparent pixels, and the mask is the input region.
namespace WindowOutline {

// Call before the window is first shown, with the mask already set from the picture. The player
// can then move the window by dragging it where no child widget takes the press (the picture,
// the frames, the bars): the window manager or compositor moves it, as by a title bar.
void apply(QWidget *window);

} // namespace WindowOutline

// What apply() installs on the window.
class FramelessWindowFilter : public QObject
{
    Q_OBJECT

public:
    explicit FramelessWindowFilter(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
};
