"""python3 -m videoplayer.play [options] [FILE.webm ...]: the same player as
python3 -m videoplayer; see videoplayer/play/__init__.py."""
import sys

from videoplayer.play import main

sys.exit(main())
