# Sourced by the harness scripts:
#
#   scratch_home <scratch folder>
#
# Points HOME and the XDG base folders (data, configuration, cache, runtime) below the scratch
# folder and makes them, so that nothing a test runs writes to, or finds anything in, the real
# home folder. The runtime folder gets mode 700, which programs check before they trust it.
scratch_home() {
  export HOME="$1/home"
  export XDG_DATA_HOME="$HOME/.local/share"
  export XDG_CONFIG_HOME="$HOME/.config"
  export XDG_CACHE_HOME="$HOME/.cache"
  export XDG_RUNTIME_DIR="$1/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}
