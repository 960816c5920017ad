# Ends while the file runs: a failed load, not the end of the process.
import sys

sys.exit(3)
