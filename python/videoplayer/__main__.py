"""python3 -m videoplayer [options] [FILE.webm ...]: the player, see
videoplayer/play/__init__.py (--help lists the options)."""
import sys

from videoplayer.play import main

sys.exit(main())
