"""``python -m imagecube``: the imagecube command (see `imagecube.cli`)."""

import sys

from imagecube.cli import main

if __name__ == "__main__":
    sys.exit(main())
