# Demo step: a host drives the plug-in. Sourced by scripts/demo.sh with
# DEMO_DIR, BIN and LIB set.
bridge_plugin="$LIB/libvornbridge.so.21.1"
bridge_store="$DEMO_DIR/bridge-store"
echo "plug-in: $(readelf -d "$bridge_plugin" | sed -n 's/.*Library soname: \[\(.*\)\]/soname \1/p'), $(readelf --dyn-syms -W "$bridge_plugin" | grep -c '@@VORN_21.1') exports at VORN_21.1"
echo "\$ vorn-bridge-example $bridge_plugin $bridge_store"
"$BIN/vorn-bridge-example" "$bridge_plugin" "$bridge_store"
echo "the store directory now holds:"
(cd "$bridge_store" && find . -type f | sort | sed 's/^/  /')
