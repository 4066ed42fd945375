#!/bin/sh
# Fails when a product program carries a test fake (the marker "dz-test-fake"
# that every fake's code uses), and when the test build of the agent does not:
# a check that cannot find the marker where it must be proves nothing.
#   product_has_no_fake.sh <test agent> <product program>...
set -u
marker=dz-test-fake
test_agent=$1
shift
failed=0
if grep -qaF "$marker" "$test_agent"; then
  echo "ok: the test agent $(basename "$test_agent") carries the fakes"
else
  echo "FAILED: the test agent $(basename "$test_agent") has no '$marker': the check sees nothing"
  failed=1
fi
for program in "$@"; do
  if grep -qaF "$marker" "$program"; then
    echo "FAILED: the product program $(basename "$program") carries a test fake"
    failed=1
  else
    echo "ok: $(basename "$program") carries no fake"
  fi
done
exit $failed
