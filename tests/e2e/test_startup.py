"""Start-up and the first window, against the real binary."""
from __future__ import annotations

import pytest

from harness.procs import wait_until

CARD = (0xFA, 0xFA, 0xFA)
# Points inside the login card's padding (plain card colour, no text), in
# window coordinates of the 400x600 view.
CARD_POINTS = [(16, 100), (16, 300), (16, 500), (384, 300), (200, 20), (200, 585)]


def near(rgb, want, tol=6):
    return all(abs(a - b) <= tol for a, b in zip(rgb, want))


def test_first_start_shows_one_main_window_with_the_common_attributes(app):
    app.start()
    main = app.wait_window("main")

    assert [w.role for w in app.windows()] == ["main"]
    assert main.title == "Tavrine"
    assert (main.width, main.height) == (400, 600)
    assert main.undecorated, f"_MOTIF_WM_HINTS decorations: {main.motif_decorations}"
    assert main.above, f"_NET_WM_STATE: {main.state}"
    assert main.depth == 32, "a transparent window needs an RGBA visual"
    assert main.mapped


def test_login_card_is_painted(app):
    app.start()
    app.wait_window("main")

    def card_painted():
        shot = app.screenshot()
        return all(near(app.pixel_in("main", x, y, shot), CARD) for x, y in CARD_POINTS) and shot

    shot = wait_until(card_painted, 10, "the login card to be painted")
    # The card's rounded corner leaves the window's own corner transparent, which
    # without a compositor shows as whatever is behind the buffer, not the card.
    assert not near(app.pixel_in("main", 0, 0, shot), CARD)


def _close_through_wm(app):
    app.close_window("main")


def _ctrl_q(app):
    app.key("ctrl+q", role="main")


@pytest.mark.parametrize("end", [_close_through_wm, _ctrl_q], ids=["close-last-window", "ctrl+q"])
def test_normal_end_exits_0(app, end):
    app.start()
    app.wait_window("main")
    end(app)
    assert app.wait_exit(10) == 0, app.stderr()


def test_without_a_display_start_up_fails_with_101(app):
    app.start(with_display=False)
    assert app.wait_exit(10) == 101
    assert "error while running tavrine desktop" in app.stderr()
