#!/bin/sh
# Builds the Debian package of a computer's installation from a build folder:
#
#   scripts/package.sh BUILD_FOLDER PACKAGE.deb [VERSION BUILD_NUMBER]
#
# The app, the agent, the network service and the network helper go to /opt/quorvel (the
# build's `device` install component); the maintainer scripts come from scripts/package/. Sign
# the result as every installer is signed:
#
#   quorvel_control update publish PACKAGE.deb --target linux-x86_64 --build N --key-file KEY
#
# dpkg-deb's own DPKG_DEB_COMPRESSOR_TYPE and DPKG_DEB_COMPRESSOR_LEVEL choose the compression.
set -eu

if [ $# -ne 2 ] && [ $# -ne 4 ]; then
  echo "usage: $0 BUILD_FOLDER PACKAGE.deb [VERSION BUILD_NUMBER]" >&2
  exit 2
fi
build=$1
package=$2
version=${3:-0.5.0-beta}
number=${4:-314}
here=$(cd "$(dirname "$0")" && pwd)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --component device --prefix /opt --strip >/dev/null
for program in quorvel quorveld quorvel_network quorvel_net; do
  if [ ! -x "$stage/opt/quorvel/$program" ]; then
    echo "$0: $build has no $program; build it first" >&2
    exit 1
  fi
done
mkdir -p "$stage/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@BUILD@/$number/" "$here/package/control.in" \
  > "$stage/DEBIAN/control"
install -m 0755 "$here/package/preinst" "$here/package/postinst" "$stage/DEBIAN/"
dpkg-deb --build --root-owner-group "$stage" "$package" >/dev/null
