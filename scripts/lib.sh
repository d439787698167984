# Shared by the scripts in scripts/deps/: fetch pinned archives, verify them.

# fetch_npm <package> <version> <sha256> -> prints the path of the verified
# tarball in third_party/ (downloaded from the npm registry when missing).
fetch_npm() {
  local pkg=$1 version=$2 sha=$3
  local dir="$ROOT/third_party"
  local base=${pkg##*/}
  local file="$dir/$base-$version.tgz"
  mkdir -p "$dir"
  if [ -f "$file" ] && echo "$sha  $file" | sha256sum --check --status; then
    echo "$file"
    return 0
  fi
  local url="https://registry.npmjs.org/$pkg/-/$base-$version.tgz"
  echo "[setup] fetching $pkg@$version" >&2
  curl -fsSL --retry 3 -o "$file.tmp" "$url"
  if ! echo "$sha  $file.tmp" | sha256sum --check --status; then
    echo "[setup] SHA-256 mismatch for $pkg@$version" >&2
    rm -f "$file.tmp"
    return 1
  fi
  mv "$file.tmp" "$file"
  echo "$file"
}
