# The two calls of the comparison, shaped as the touch interface's: two int32 out, an int32
# back (the service's answer, so that a wrong reply is caught).
@0xd2bcfc1feec72a47;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("quelt_bench_capnp");

interface Touch {
  isTouchNodeSupport @0 (arg1 :Int32, arg2 :Int32) -> (answer :Int32);
  touchWriteNodeFile @1 (arg1 :Int32, arg2 :Int32, data :Text) -> (written :Int32);
}
