# Runs both programs as installed (cmake --install into a staging root) under
# a real UTF-8 locale of every shipped language (each po/LL.po) and checks
# that they speak it: diagnostics with the language's quotation marks, the
# help and version texts, and the option parser's own misuse messages where
# the system's catalogue of the C library translates them. What the programs
# should say is looked up in the language's catalogue at test time; the marks
# and the locale of each language are the table below.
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

export LC_ALL=C.UTF-8
nbsp=$'\xc2\xa0'
# Each language: the locale it is checked in and the quotation marks around
# names in its messages (opening|closing).
declare -A locale_of=([de]=de_DE [fr]=fr_FR [es]=es_ES [it]=it_IT [pt_BR]=pt_BR [ru]=ru_RU
  [ja]=ja_JP [zh_CN]=zh_CN)
declare -A marks_of=([de]='»|«' [fr]="«$nbsp|$nbsp»" [es]='«|»' [it]='«|»' [pt_BR]='“|”'
  [ru]='«|»' [ja]='「|」' [zh_CN]='“|”')
languages=()
for po in "$src"/po/*.po; do
  lang=$(basename "$po" .po)
  if [[ -z ${locale_of[$lang]-} || -z ${marks_of[$lang]-} ]]; then
    fail "po/$lang.po: no locale and quotation marks for $lang in this test"
  else
    languages+=("$lang")
  fi
done
((${#languages[@]} > 0)) || fail "no catalogues in po/"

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
for lang in "${languages[@]}"; do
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
for lang in "${languages[@]}"; do
  locale=${locale_of[$lang]}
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
# catalogue_text DOMAIN LOCALE MESSAGE: the translation of MESSAGE in the
# catalogue DOMAIN for LOCALE, or MESSAGE itself, in $translated (trailing
# newlines kept).
catalogue_text() {
  translated=$(env -i LOCPATH="$locales" LC_ALL="$2" TEXTDOMAINDIR="$localedir" gettext -d "$1" -- "$3" && echo .)
  translated=${translated%.}
}
# libc_text LOCALE MESSAGE: the C library's translation.
libc_text() {
  catalogue_text libc "$@"
}
# translation LOCALE MESSAGE [VALUE...]: melvane's translation of MESSAGE,
# its directives (%s, and %N$s where a language reorders the values)
# replaced by the values, in $translated. An untranslated message fails.
translation() {
  local locale=$1 message=$2 rest directive='^([^%]*)%(([0-9]+)\$)?([s%])' next=0 index
  shift 2
  catalogue_text melvane "$locale" "$message"
  [[ $translated == "$message" ]] && fail "${locale%%.*}: the catalogue does not translate \"${message%$'\n'}\""
  rest=$translated
  translated=
  while [[ $rest =~ $directive ]]; do
    translated+=${BASH_REMATCH[1]}
    rest=${rest:${#BASH_REMATCH[0]}}
    if [[ ${BASH_REMATCH[4]} == % ]]; then
      translated+=%
      continue
    fi
    index=${BASH_REMATCH[3]:-$((++next))}
    translated+=${!index-}
  done
  translated+=$rest
}

author=$(env -i LC_ALL=C "$install_program" --version | sed -n 's/^Written by \(.*\)\.$/\1/p')
[[ -n $author ]] || fail "install --version names no author"
run C "$install_program" --help
english_help=$out
printf 'data\n' >"$work/source"
missing=$work/missing
for lang in "${languages[@]}"; do
  locale=${locale_of[$lang]}.UTF-8
  IFS='|' read -r lq rq <<<"${marks_of[$lang]}"

  # test: operands in the language's quotation marks (a closing mark inside
  # one escaped), two of them in the translation's order.
  run "$locale" "$test_program" 1 -eq x
  translation "$locale" 'invalid integer %s' "${lq}x${rq}"
  expect_error "test 1 -eq x ($locale)" 2 "$test_program: $translated"
  run "$locale" "$test_program" '(' "a${rq}b"
  translation "$locale" 'missing argument after %s' "${lq}a\\${rq}b${rq}"
  expect_error "test ( a<closing mark>b ($locale)" 2 "$test_program: $translated"
  run "$locale" "$test_program" '(' x = y z
  translation "$locale" '%s expected, found %s' "${lq})${rq}" "${lq}z${rq}"
  expect_error "test ( x = y z ($locale)" 2 "$test_program: $translated"

  # install: option values and keywords in the language's marks, file names
  # in shell quotes, the system's error text in the language too; the hint
  # after a misuse names the program in the language's marks.
  translation "$locale" "Try '%s --help' for more information."$'\n' "$install_program"
  try=${translated%$'\n'}
  [[ $try == *"${lq}$install_program --help${rq}"* ]] ||
    fail "$lang: the hint \"$try\" does not quote the command in ${lq}…${rq}"
  run "$locale" "$install_program" -m bogus "$work/source" "$work/copy"
  translation "$locale" 'invalid mode %s' "${lq}bogus${rq}"
  expect_error "install -m bogus ($locale)" 1 "$install_program: $translated"
  run "$locale" "$install_program" --backup=bogus "$work/source" "$work/copy"
  ((status == 1)) || fail "install --backup=bogus ($locale): status $status"
  translation "$locale" 'backup type'
  translation "$locale" 'invalid argument %s for %s' "${lq}bogus${rq}" "${lq}$translated${rq}"
  want="$install_program: $translated"
  translation "$locale" 'Valid arguments are:'
  want+=$'\n'"$translated"$'\n'"  - ${lq}none${rq}, ${lq}off${rq}"$'\n'"$try"
  [[ $(sed -n '1,3p;$p' <<<"$err") == "$want" ]] ||
    fail "install --backup=bogus ($locale): standard error"$'\n'"$err"$'\n'"expected"$'\n'"$want"
  run "$locale" "$install_program" "$missing" "$work/copy"
  libc_text "$locale" 'No such file or directory'
  reason=$translated
  translation "$locale" 'cannot stat %s' "'$missing'"
  expect_error "install of a missing file ($locale)" 1 "$install_program: $translated: $reason"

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

  # Help and version texts: the translated usage and option lines, laid out
  # as the English in display columns (widths measured with the program
  # called just install).
  run "$locale" "$install_program" --help
  ((status == 0)) || fail "install --help ($locale): status $status"
  translation "$locale" $'Usage: %s [OPTION]... [-T] SOURCE DEST\n  or:  %s [OPTION]... SOURCE... DIRECTORY\n  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n  or:  %s [OPTION]... -d DIRECTORY...\n' \
    "$install_program" "$install_program" "$install_program" "$install_program"
  [[ $(head -n 1 <<<"$out") == "$(head -n 1 <<<"$translated")" ]] ||
    fail "install --help ($locale) begins: $(head -n 1 <<<"$out")"
  translation "$locale" $'      --help        display this help and exit\n'
  grep -qxF -- "${translated%$'\n'}" <<<"$out" || fail "install --help ($locale): no line \"${translated%$'\n'}\""
  printf '%s\n' "${english_help//"$install_program"/install}" >"$work/english-help"
  printf '%s\n' "${out//"$install_program"/install}" >"$work/help"
  if ! command -v python3 >/dev/null; then
    echo "NOTE: no python3 to measure the help's display columns; its layout is not checked"
  elif ! layout=$(python3 "$src/tests/package/help_columns.py" texts "install --help ($locale)" \
    "$work/english-help" "$work/help"); then
    fail "$layout"
  fi
  grep -qF "info '(melvane) install invocation'" <<<"$out" ||
    fail "install --help ($locale): the local manual line is missing"
  run "$locale" "$install_program" --version
  catalogue_text melvane "$locale" "$author"
  translation "$locale" $'Written by %s.\n' "$translated"
  [[ $(tail -n 1 <<<"$out") == "${translated%$'\n'}" ]] ||
    fail "install --version ($locale) ends: $(tail -n 1 <<<"$out")"
done
finish
