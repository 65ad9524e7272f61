"""Turns a trained network into one with a factored encoder (model.py's
separable plain stages) that computes nearly the same features, as the
start of a fine-tune (train --init ... --encoder ...).

Every layer the two networks share is copied. Each factored part (a linear
depthwise 3x3 and a 1x1, ConvBlock.head) starts from the best rank-one
split of the full 3x3 convolution per input channel (an SVD), and is then
trained alone to reproduce the full layer's output on training frames, fed
the trained network's own input to it (feature distillation: every other
weight stays fixed, batch norm uses its running statistics). Last, the
batch norms of the new layers get the statistics of their inputs on
training frames, re-parametrised so that the network computes exactly the
same as before, so that a fine-tune in training mode starts where the
distillation ended.

With --chain-steps, a second phase then trains the whole factored network
to reproduce the trained one's five encoder stages and its logits from the
same frames (each feature's squared error relative to its energy), so that
the layers after the factored ones absorb what the rank-one split and the
first phase leave over. --start skips the first phase and continues from
a factored checkpoint it wrote.

  python -m velmora_train.refactor --checkpoint runs/A/last.pt --encoder mnv4s-sep2 --out runs/B/init.pt
  python -m velmora_train.refactor --checkpoint runs/A/last.pt --encoder mnv4s-sep2 \
      --start runs/B/init.pt --steps 0 --chain-steps 1500 --out runs/B/init2.pt
"""
import argparse
import json
import math
import os
import time

import numpy as np
import torch
import torch.nn.functional as F

from . import data
from .export import load
from .model import PersonNet, net_config, pad_same


def rank_one_split(full, dw, pw):
    """Sets the depthwise and 1x1 weights to the best per-input-channel
    rank-one approximation of the full convolution's weight [O, I, k, k]."""
    w = full.conv.weight.detach().double()
    o, i, kh, kw = w.shape
    dww = torch.zeros(i, 1, kh, kw, dtype=torch.float64)
    pww = torch.zeros(o, i, 1, 1, dtype=torch.float64)
    for c in range(i):
        u, s, vt = torch.linalg.svd(w[:, c].reshape(o, kh * kw), full_matrices=False)
        r = math.sqrt(float(s[0]))
        dww[c, 0] = (vt[0] * r).reshape(kh, kw)
        pww[:, c, 0, 0] = u[:, 0] * r
    with torch.no_grad():
        dw.conv.weight.copy_(dww.float())
        pw.conv.weight.copy_(pww.float())
        for bn in (dw.bn,):
            bn.weight.fill_(1.0)
            bn.bias.zero_()
            bn.running_mean.zero_()
            bn.running_var.fill_(1.0)
        pw.bn.load_state_dict(full.bn.state_dict())


def inputs_and_targets(old, x, count):
    """The input and output of each of the first `count` plain stages'
    full 3x3 layer in the trained network."""
    enc = old.encoder
    y = enc.stem(x)
    pairs = []
    for s in range(count):
        blk = enc.stages[s][0]
        a = blk.a(y)
        pairs.append((y, a))
        y = blk.b(a)
    return pairs


def recalibrate(bn, pre):
    """Gives bn the running statistics of its input `pre` [N, C, H, W]
    without changing what it computes in evaluation mode."""
    with torch.no_grad():
        mean = pre.mean(dim=(0, 2, 3)).double()
        var = pre.var(dim=(0, 2, 3), unbiased=False).double()
        s_old = torch.sqrt(bn.running_var.double() + bn.eps)
        s_new = torch.sqrt(var + bn.eps)
        g, b, m_old = bn.weight.double(), bn.bias.double(), bn.running_mean.double()
        # (x - m_old) / s_old * g + b == (x - mean) / s_new * g' + b'
        g_new = g * s_new / s_old
        b_new = b + (mean - m_old) * g / s_old
        bn.weight.copy_(g_new.float())
        bn.bias.copy_(b_new.float())
        bn.running_mean.copy_(mean.float())
        bn.running_var.copy_(var.float())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--encoder", required=True, choices=("mnv4s-sep1", "mnv4s-sep2"))
    ap.add_argument("--out", required=True)
    ap.add_argument("--steps", type=int, default=1500)
    ap.add_argument("--batch", type=int, default=20)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--targets", default="accurate-tta2", help="only chooses the training frames")
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--threads", type=int, default=5)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--start", help="a factored checkpoint of this script to continue from")
    ap.add_argument("--chain-steps", type=int, default=0, help="steps of the whole-network phase")
    ap.add_argument("--chain-lr", type=float, default=5e-4)
    args = ap.parse_args()
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    log = open(os.path.splitext(args.out)[0] + "_log.txt", "a")

    def say(msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()

    old, tier = load(args.checkpoint)
    cfg_args = {"tier": tier, "encoder": args.encoder}
    new = PersonNet(**net_config(cfg_args))
    missing, unexpected = new.load_state_dict(old.state_dict(), strict=False)
    assert all(".sep_" in k for k in missing), missing
    assert all(k.endswith((".a.conv.weight",)) or ".a." in k for k in unexpected), unexpected
    count = new.encoder.separable
    blocks = [(old.encoder.stages[s][0], new.encoder.stages[s][0]) for s in range(count)]
    if args.start:
        new.load_state_dict(torch.load(args.start, map_location="cpu")["ema"])
    else:
        for ob, nb in blocks:
            rank_one_split(ob.a, nb.sep_dw, nb.sep_pw)
    say("start %s" % json.dumps(vars(args)))
    if args.steps:
        distil_blocks(args, old, new, blocks, say)
    if args.chain_steps:
        distil_chain(args, old, new, say)
    torch.save({"ema": new.state_dict(), "args": dict(cfg_args, refactored_from=args.checkpoint)}, args.out)
    say("wrote %s" % args.out)


def frames(args, seed):
    return torch.utils.data.DataLoader(
        data.TrainSet(args.batch, seed, source=args.targets, decoys=True),
        batch_size=None, num_workers=args.workers, prefetch_factor=4)


def distil_chain(args, old, new, say):
    """The whole factored network trained to reproduce the trained one."""
    old.eval()
    new.eval()  # batch norm as a fixed affine map of its running statistics
    params = [p for p in new.parameters()]
    for p in params:
        p.requires_grad_(True)
    opt = torch.optim.Adam(params, lr=args.chain_lr)
    t0 = time.time()
    run = np.zeros(6)
    check = None
    for step, (_, x, _) in enumerate(frames(args, args.seed + 1)):
        if step >= args.chain_steps:
            break
        lr = args.chain_lr * 0.5 * (1 + math.cos(math.pi * step / args.chain_steps))
        for g in opt.param_groups:
            g["lr"] = lr
        with torch.no_grad():
            want = old.encoder(x)
            want.append(old.decode(want))
        got = new.encoder(x)
        got.append(new.decode(got))
        losses = [F.mse_loss(g, w) / w.pow(2).mean() for g, w in zip(got, want)]
        loss = sum(losses)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 5.0)
        opt.step()
        run += [l.item() for l in losses]
        if (step + 1) % 50 == 0:
            say("chain step %d relative mse (stages, logits) %s lr %.5f %.0fs" % (
                step + 1, " ".join("%.4f" % v for v in run / 50), lr, time.time() - t0))
            run[:] = 0
        if check is None:
            check = x
    with torch.no_grad():
        flips = float(((old(check) > 0) != (new(check) > 0)).float().mean())
    say("chain done: mask pixels changing side %.4f%% on one batch" % (100 * flips))


def distil_blocks(args, old, new, blocks, say):
    """Each factored part trained alone on the trained network's input to it."""
    count = len(blocks)

    old.eval()
    new.eval()
    for p in new.parameters():
        p.requires_grad_(False)
    params = []
    for _, nb in blocks:
        for m in nb.first:
            for p in m.parameters():
                p.requires_grad_(True)
                params.append(p)
    opt = torch.optim.Adam(params, lr=args.lr)
    loader = frames(args, args.seed)
    t0 = time.time()
    run = np.zeros(count)
    calib = []
    for step, (_, x, _) in enumerate(loader):
        if step >= args.steps:
            break
        lr = args.lr * 0.5 * (1 + math.cos(math.pi * step / args.steps))
        for g in opt.param_groups:
            g["lr"] = lr
        with torch.no_grad():
            pairs = inputs_and_targets(old, x, count)
        losses = []
        for (inp, target), (_, nb) in zip(pairs, blocks):
            # Relative to the target's energy, so both stages weigh alike.
            losses.append(F.mse_loss(nb.head(inp), target) / target.pow(2).mean())
        loss = sum(losses)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        opt.step()
        run += [l.item() for l in losses]
        if (step + 1) % 50 == 0:
            say("step %d relative mse %s lr %.5f %.0fs" % (
                step + 1, " ".join("%.4f" % v for v in run / 50), lr, time.time() - t0))
            run[:] = 0
        if step >= args.steps - 30 and len(calib) < 6 and (not calib or x.shape == calib[0].shape):
            calib.append(x)
    # Batch-norm statistics of the new layers' inputs, the function kept.
    with torch.no_grad():
        x = torch.cat(calib)
        pairs = inputs_and_targets(old, x, count)
        before = [nb.head(inp) for (inp, _), (_, nb) in zip(pairs, blocks)]
        for (inp, _), (_, nb) in zip(pairs, blocks):
            d = inp
            for m in nb.first:
                recalibrate(m.bn, m.conv(pad_same(d, m.kernel, m.stride)))
                d = m(d)
        after = [nb.head(inp) for (inp, _), (_, nb) in zip(pairs, blocks)]
        drift = max(float((a - b).abs().max()) for a, b in zip(after, before))
        rel = [float(F.mse_loss(a, t) / t.pow(2).mean()) for a, (_, t) in zip(after, pairs)]
        flips = float(np.mean([((old(c) > 0) != (new(c) > 0)).float().mean().item() for c in calib]))
    say("recalibrated: max change %.2e; relative mse %s; mask pixels changing side %.4f%%" % (
        drift, " ".join("%.4f" % v for v in rel), 100 * flips))


if __name__ == "__main__":
    main()
