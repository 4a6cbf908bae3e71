"""python3 tools/play [options] [FILE.webm ...]: see play/__init__.py."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if sys.path[1:2] == [os.path.dirname(os.path.abspath(__file__))]:
    del sys.path[1]  # the package's own folder: its modules are play.*

import play  # noqa: E402

sys.exit(play.main())
