# Shared by the scripts: the repository's root.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
