"""Averages the weights (the exponential moving averages) of checkpoints of
one network that share their start, e.g. a run and its fine-tune, into one
checkpoint: a model that keeps what each learned (the distilled run's
accuracy and stillness, the first run's restraint on person-free photos).

  python -m velmora_train.soup --out runs/NAME/soup.pt CK1 CK2 [...] [--weights W1 W2 ...]

--weights mixes them in the given proportions (normalised to sum to 1)
instead of equally, e.g. 0.7 0.3 keeps 70% of the first checkpoint.
"""
import argparse

import torch


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--weights", type=float, nargs="+", help="one per checkpoint (default: equal)")
    args = ap.parse_args()
    weights = args.weights or [1.0] * len(args.checkpoints)
    assert len(weights) == len(args.checkpoints), "one weight per checkpoint"
    assert all(w >= 0 for w in weights) and sum(weights) > 0, "weights must be >= 0, not all zero"
    weights = [w / sum(weights) for w in weights]
    cks = [torch.load(c, map_location="cpu") for c in args.checkpoints]
    tiers = {ck.get("args", {}).get("tier", "fast") for ck in cks}
    assert len(tiers) == 1, "checkpoints of different tiers: %s" % sorted(tiers)
    states = [ck["ema"] for ck in cks]
    soup = {k: sum(w * s[k] for w, s in zip(weights, states)) if states[0][k].dtype.is_floating_point
            else states[-1][k] for k in states[0]}
    torch.save({"ema": soup, "args": cks[-1]["args"], "step": cks[-1]["step"], "from": args.checkpoints,
                "weights": weights}, args.out)
    print(args.out, "from", ", ".join("%s x %.3g" % (c, w) for c, w in zip(args.checkpoints, weights)))


if __name__ == "__main__":
    main()
