"""Entry point of `python -m tessaly_catalogue`."""
import sys

from tessaly_catalogue.cli import main

sys.exit(main(sys.argv[1:]))
