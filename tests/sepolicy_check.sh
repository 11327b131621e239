#!/usr/bin/env bash
# The SELinux example (examples/sepolicy/) in a platform tree's policy, built
# as the tree's neverallow test builds it (system/sepolicy/Android.bp:
# sepolicy_neverallows; system/sepolicy/build/soong/policy.go and
# sepolicy_neverallow.go): the platform's public and private policy, the
# platform's vendor policy (system/sepolicy/vendor) and the example as the
# device's vendor policy, put together by m4 in the order checkpolicy needs,
# for a user build; checkpolicy then compiles it and checks every
# neverallow. setfiles checks the example's file_contexts against the
# compiled policy (what the tree's checkfc does).
#
#   tests/sepolicy_check.sh PLATFORM_TREE OUT_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
sep=$1/system/sepolicy
out=$2
mkdir -p "$out"

# policy.go: policyConfOrder, and the files of each folder in the order of
# its se_build_files (system/sepolicy/Android.bp). Android 14's
# se_policy_conf_flags_defaults puts flagging/te_macros before them all.
order=(security_classes initial_sids access_vectors global_macros neverallow_macros mls_macros mls_decl mls
  policy_capabilities te_macros 'attributes|*.te' roles_decl roles users initial_sid_contexts fs_use
  genfs_contexts port_contexts)
order=("${order[@]:0:10}" ioctl_defines ioctl_macros "${order[@]:10}")
dirs=("$sep/public" "$sep/private" "$sep/vendor" "$src/examples/sepolicy")
files=()
for pattern in "${order[@]}"; do
  [ "$pattern" != te_macros ] || [ ! -e "$sep/flagging/te_macros" ] || files+=("$sep/flagging/te_macros")
  for d in "${dirs[@]}"; do
    for p in ${pattern//|/ }; do
      for f in "$d"/$p; do
        [ -e "$f" ] && files+=("$f")
      done
    done
  done
done

m4 --fatal-warnings -D mls_num_sens=1 -D mls_num_cats=1024 -D target_arch=arm64 -D target_with_asan=false \
  -D target_with_dexpreopt=false -D target_with_native_coverage=false -D target_build_variant=user \
  -D target_full_treble=true -D target_compatible_property=true -D target_treble_sysprop_neverallow=true \
  -D target_enforce_sysprop_owner=true -D target_exclude_build_test=false \
  -D target_requires_insecure_execmem_for_swiftshader=false -D target_enforce_debugfs_restriction=true \
  -D target_recovery=false -s "${files[@]}" > "$out/policy.conf"
checkpolicy -M -c 30 -o "$out/policy" "$out/policy.conf"
setfiles -c "$out/policy" "$src/examples/sepolicy/file_contexts"
echo "examples/sepolicy: compiled with $sep's policy (${#files[@]} files), every neverallow checked; file_contexts valid"
