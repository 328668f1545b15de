// A workload for `node --cpu-prof` whose costliest calls are leaves: a
// hot arithmetic function that calls nothing, and enough short-lived
// garbage to keep the collector busy ("(garbage collector)" is a leaf of
// the root). The rest of the profile is node's own start-up and a few
// small helpers, so a pruner has plenty of small nodes to remove.
'use strict';

// node's own modules: their loading is most of the profile's small calls.
['zlib', 'http', 'crypto', 'url', 'util', 'readline'].forEach((m) => require(m));

// The hot leaf: pure arithmetic, no calls.
function spin(n) {
  let s = 0;
  for (let i = 0; i < n; i++) s = (s + ((i * 2654435761) % 1000003)) | 0;
  return s;
}

// Garbage: objects and arrays that die at once.
function churn(n) {
  let keep = null;
  for (let i = 0; i < n; i++) {
    const o = { i, list: [i, i + 1, i + 2], text: 'x' + i };
    if (i % 100000 === 0) keep = o;
  }
  return keep ? keep.i : 0;
}

// A chain of small helpers, each a little work and a call to the next:
// small callers of small callees.
function step0(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step1(n); }
function step1(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step2(n); }
function step2(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step3(n); }
function step3(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step4(n); }
function step4(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step5(n); }
function step5(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step6(n); }
function step6(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step7(n); }
function step7(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step8(n); }
function step8(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step9(n); }
function step9(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step10(n); }
function step10(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step11(n); }
function step11(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step12(n); }
function step12(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step13(n); }
function step13(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step14(n); }
function step14(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step15(n); }
function step15(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step16(n); }
function step16(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step17(n); }
function step17(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step18(n); }
function step18(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step19(n); }
function step19(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step20(n); }
function step20(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step21(n); }
function step21(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step22(n); }
function step22(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + step23(n); }
function step23(n) { let s = 0; for (let i = 0; i < 1500; i++) s += (i ^ n) & 7; return s + n; }

function main() {
  let warm = 0;
  for (let k = 0; k < 30; k++) warm += step0(k);
  let total = 0;
  const deadline = Date.now() + 120;
  while (Date.now() < deadline) {
    total += spin(2e6);
    total += churn(3e5);
  }
  return total + warm;
}

console.log(main());
