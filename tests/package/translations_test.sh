# Runs both programs as installed (cmake --install into a staging root) under
# real German and French UTF-8 locales and checks that they speak the
# language: diagnostics with the language's quotation marks, the help and
# version texts, and the option parser's own misuse messages where the
# system's catalogue of the C library translates them.
#
# The programs read their catalogues from the absolute directory they were
# built with (MELVANE_LOCALEDIR), not from the staging root. So the test runs
# in a private mount namespace in which a scratch directory is bind-mounted
# over that directory: it holds the staged catalogues of melvane and copies of
# the C library's catalogues for the same languages. Nothing outside the
# namespace sees the mount, and it goes away with the namespace.
source "$(dirname "$0")/common.sh"
localedir=${MELVANE_LOCALEDIR:?}
if [[ -z ${MELVANE_IN_PRIVATE_NAMESPACE-} ]]; then
  ((EUID == 0)) || skip "needs root (a private mount namespace over $localedir)"
  for tool in localedef unshare mount gettext; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [[ -d /usr/share/i18n/locales && -d /usr/share/i18n/charmaps ]] ||
    skip "no locale sources in /usr/share/i18n (package locales)"
  unshare --mount true 2>/dev/null || skip "no mount namespace can be made here"
  MELVANE_IN_PRIVATE_NAMESPACE=1 exec unshare --mount --propagation private bash "$0"
fi

# Character counts below are counts of characters, not bytes.
export LC_ALL=C.UTF-8
probe='ü'
((${#probe} == 1)) || skip "no C.UTF-8 locale to count characters in"
nbsp=$'\xc2\xa0'
work=$(mktemp -d)
trap 'umount "$localedir" 2>/dev/null; rm -rf "$work"' EXIT

DESTDIR=$work/stage cmake --install "$bin" --prefix "${MELVANE_INSTALL_PREFIX:?}" >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"
# The installed programs themselves (not links to them).
test_program=$(find "$work/stage" -type f -perm -u+x \( -name test -o -name melvane-test \) | head -n 1)
install_program=$(find "$work/stage" -type f -perm -u+x \( -name install -o -name melvane-install \) | head -n 1)
[[ -n $test_program && -n $install_program ]] || {
  fail "cmake --install placed no programs"
  finish
}

# The Debian package is made from the same install rules: package_test.sh
# checks that it carries every catalogue and that its programs read them.

catalogues=$work/catalogues
for lang in de fr; do
  staged=$work/stage$localedir/$lang/LC_MESSAGES/melvane.mo
  [[ -f $staged ]] || fail "the $lang catalogue is not installed as $localedir/$lang/LC_MESSAGES/melvane.mo"
  mkdir -p "$catalogues/$lang/LC_MESSAGES"
  cp "$staged" "$catalogues/$lang/LC_MESSAGES/" 2>/dev/null
  if [[ -f /usr/share/locale/$lang/LC_MESSAGES/libc.mo ]]; then
    cp "/usr/share/locale/$lang/LC_MESSAGES/libc.mo" "$catalogues/$lang/LC_MESSAGES/"
  fi
done
# Nothing installed under the prefix yet: a scratch file system over the
# nearest directory above, seen only in this namespace, holds the mount point.
if [[ ! -d $localedir ]]; then
  parent=$localedir
  while [[ ! -d $parent ]]; do
    parent=$(dirname "$parent")
  done
  [[ $parent != / && $parent != /usr ]] || skip "no directory to hold $localedir"
  mount -t tmpfs -o size=1m melvane-catalogues "$parent" && mkdir -p "$localedir" ||
    skip "cannot make the catalogue directory $localedir here"
fi
mount --bind "$catalogues" "$localedir" || {
  fail "cannot bind-mount the catalogues over $localedir"
  finish
}

locales=$work/locales
mkdir "$locales"
for locale in de_DE fr_FR; do
  localedef -i "$locale" -f UTF-8 "$locales/$locale.UTF-8" >"$work/localedef.log" 2>&1 ||
    fail "localedef $locale.UTF-8: $(cat "$work/localedef.log")"
done

# run LOCALE COMMAND...: runs a program in LOCALE with nothing else of the
# caller's environment; standard output in $out, standard error in $err,
# the status in $status.
run() {
  local locale=$1
  shift
  env -i PATH=/usr/bin:/bin LOCPATH="$locales" LC_ALL="$locale" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
# expect_error WHAT STATUS LINE...: the last run ended with STATUS and wrote
# exactly these lines to standard error.
expect_error() {
  local what=$1 want_status=$2
  shift 2
  local want
  want=$(printf '%s\n' "$@")
  ((status == want_status)) || fail "$what: status $status, expected $want_status"
  [[ $err == "$want" ]] || fail "$what: standard error"$'\n'"$err"$'\n'"expected"$'\n'"$want"
}
# libc_text LOCALE MESSAGE: the C library's translation of MESSAGE, or
# MESSAGE itself, in $translated (trailing newlines kept).
libc_text() {
  translated=$(env -i LOCPATH="$locales" LC_ALL="$1" gettext -d libc -- "$2" && echo .)
  translated=${translated%.}
}

# help_layout: reads a help text and prints, for each line that starts with
# an option or keyword ("  -C, --compare   compare ..."), its key, the column
# where the option part ends and the column where its description starts;
# for each continuation line ("                  files"), "+" and its
# indentation; for each line, "width" and its length in characters.
help_layout() {
  local line key
  while IFS= read -r line; do
    echo "width ${#line}"
    # (The "  or:  " lines of the usage are no option lines.)
    if [[ $line =~ ^(\ +(-?-?[[:alnum:]][^ =[,:]*)[^ :]*(,\ [^ ]+)?)(\ {2,})[^\ ] ]]; then
      echo "${BASH_REMATCH[2]} ${#BASH_REMATCH[1]} $((${#BASH_REMATCH[1]} + ${#BASH_REMATCH[4]}))"
    elif [[ $line =~ ^(\ {20,})[^\ ] ]]; then
      echo "+ ${#BASH_REMATCH[1]}"
    fi
  done
}
# check_help_layout WHAT ENGLISH TRANSLATED: the translated help keeps the
# layout of the English one: every option of it, each description in the
# same column (or two columns after a longer translated argument name),
# continuation lines indented as in English, no line wider than 79.
check_help_layout() {
  local what=$1 key end column width
  local -A english_column=() english_indent=()
  while read -r key end column; do
    case $key in
      width) ;;
      +) english_indent[$end]=1 ;;
      *) english_column[$key]=$column ;;
    esac
  done < <(help_layout <<<"$2")
  local -A seen=()
  while read -r key end column; do
    case $key in
      width) ((end <= 79)) || fail "$what: a line of $end characters" ;;
      +) [[ -n ${english_indent[$end]-} ]] || fail "$what: a continuation line indented by $end" ;;
      *)
        [[ -n ${english_column[$key]-} ]] || continue
        seen[$key]=1
        width=${english_column[$key]}
        ((end + 2 > width)) && width=$((end + 2))
        ((column == width)) || fail "$what: the description of $key starts in column $column, not $width"
        ;;
    esac
  done < <(help_layout <<<"$3")
  for key in "${!english_column[@]}"; do
    [[ -n ${seen[$key]-} ]] || fail "$what: no line for $key"
  done
}

printf 'data\n' >"$work/source"
missing=$work/missing
for locale in de_DE.UTF-8 fr_FR.UTF-8; do
  # What each language says, after the program name and ": ".
  case $locale in
    de*)
      lq='»' rq='«'
      integer="ungültige Ganzzahl ${lq}x${rq}"
      after="fehlendes Argument nach ${lq}a\\${rq}b${rq}"
      found="${lq})${rq} erwartet, ${lq}z${rq} gefunden"
      mode="ungültiger Modus ${lq}bogus${rq}"
      keyword="ungültiges Argument ${lq}bogus${rq} für ${lq}Sicherungsart${rq}"
      valid='Gültige Argumente sind:'
      stat="Aufruf von stat für '$missing' nicht möglich"
      try="${lq}$install_program --help${rq} gibt weitere Informationen."
      usage='Aufruf:' authors='Geschrieben von Ilse Varga.'
      ;;
    fr*)
      lq="«$nbsp" rq="$nbsp»"
      integer="entier ${lq}x${rq} non valable"
      after="argument manquant après ${lq}a\\${rq}b${rq}"
      found="${lq})${rq} attendu, ${lq}z${rq} trouvé"
      mode="mode ${lq}bogus${rq} non valable"
      keyword="argument ${lq}bogus${rq} non valable pour ${lq}type de sauvegarde${rq}"
      valid="Les arguments valables sont$nbsp:"
      stat="impossible d'obtenir l'état de '$missing'"
      try="Pour en savoir davantage, faites$nbsp: ${lq}$install_program --help${rq}."
      usage="Utilisation$nbsp:" authors='Écrit par Ilse Varga.'
      ;;
  esac

  # test: operands in the language's quotation marks (a closing mark inside
  # one escaped), two of them in the translation's order.
  run "$locale" "$test_program" 1 -eq x
  expect_error "test 1 -eq x ($locale)" 2 "$test_program: $integer"
  run "$locale" "$test_program" '(' "a${rq}b"
  expect_error "test ( a<closing mark>b ($locale)" 2 "$test_program: $after"
  run "$locale" "$test_program" '(' x = y z
  expect_error "test ( x = y z ($locale)" 2 "$test_program: $found"

  # install: option values and keywords in the language's marks, file names
  # in shell quotes, the system's error text in the language too.
  run "$locale" "$install_program" -m bogus "$work/source" "$work/copy"
  expect_error "install -m bogus ($locale)" 1 "$install_program: $mode"
  run "$locale" "$install_program" --backup=bogus "$work/source" "$work/copy"
  ((status == 1)) || fail "install --backup=bogus ($locale): status $status"
  [[ $(sed -n '1,3p;$p' <<<"$err") == "$install_program: $keyword"$'\n'"$valid"$'\n'"  - ${lq}none${rq}, ${lq}off${rq}"$'\n'"$try" ]] ||
    fail "install --backup=bogus ($locale): standard error"$'\n'"$err"
  run "$locale" "$install_program" "$missing" "$work/copy"
  libc_text "$locale" 'No such file or directory'
  expect_error "install of a missing file ($locale)" 1 "$install_program: $stat: $translated"

  # The option parser's misuse messages come from the C library's catalogue.
  for misuse in "--bogus|%s: unrecognized option '%s%s'\\n|--|bogus" "-q|%s: invalid option -- '%c'\\n|q"; do
    IFS='|' read -r option format values <<<"$misuse"
    printf -v format '%b' "$format"
    IFS='|' read -ra values <<<"$values"
    libc_text "$locale" "$format"
    if [[ $translated == "$format" ]]; then
      echo "NOTE: the C library has no ${locale%%.*} translation of \"${format%$'\n'}\" here; checked in English"
    fi
    run "$locale" "$install_program" "$option"
    # shellcheck disable=SC2059
    want=$(printf "$translated" "$install_program" "${values[@]}" && printf '%s\n' "$try")
    ((status == 1)) || fail "install $option ($locale): status $status"
    [[ $err == "$want" ]] || fail "install $option ($locale): standard error"$'\n'"$err"$'\n'"expected"$'\n'"$want"
  done

  # Help and version texts.
  run C "$install_program" --help
  english=$out
  run "$locale" "$install_program" --help
  ((status == 0)) || fail "install --help ($locale): status $status"
  [[ $out == "$usage $install_program "* ]] || fail "install --help ($locale) begins: $(head -n 1 <<<"$out")"
  # Widths are measured with the program called just install.
  check_help_layout "install --help ($locale)" "${english//"$install_program"/install}" \
    "${out//"$install_program"/install}"
  grep -qF -- "$(sed -n '/ --help /p' <<<"$english")" <<<"$out" &&
    fail "install --help ($locale): the --help line is not translated"
  grep -qF "info '(melvane) install invocation'" <<<"$out" ||
    fail "install --help ($locale): the local manual line is missing"
  run "$locale" "$install_program" --version
  [[ $(tail -n 1 <<<"$out") == "$authors" ]] ||
    fail "install --version ($locale) ends: $(tail -n 1 <<<"$out")"
done
finish
