"""Averages the weights (the exponential moving averages) of checkpoints of
one network that share their start, e.g. a run and its fine-tune, into one
checkpoint: a model that keeps what each learned (the distilled run's
accuracy and stillness, the first run's restraint on person-free photos).

  python -m velmora_train.soup --out runs/NAME/soup.pt CK1 CK2 [...]
"""
import argparse

import torch


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("checkpoints", nargs="+")
    args = ap.parse_args()
    cks = [torch.load(c, map_location="cpu") for c in args.checkpoints]
    tiers = {ck.get("args", {}).get("tier", "fast") for ck in cks}
    assert len(tiers) == 1, "checkpoints of different tiers: %s" % sorted(tiers)
    states = [ck["ema"] for ck in cks]
    soup = {k: (sum(s[k] for s in states) / len(states)) if states[0][k].dtype.is_floating_point
            else states[-1][k] for k in states[0]}
    torch.save({"ema": soup, "args": cks[-1]["args"], "step": cks[-1]["step"], "from": args.checkpoints},
               args.out)
    print(args.out, "from", ", ".join(args.checkpoints))


if __name__ == "__main__":
    main()
