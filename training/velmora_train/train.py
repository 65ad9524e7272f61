"""Trains the network. Resumable: rerunning the same command continues from
runs/NAME/last.pt. The data order depends only on --seed and the step.

  /usr/bin/python3 -m velmora_train.train --name NAME --steps N
"""
import argparse
import copy
import json
import math
import os
import time

import cv2
import numpy as np
import torch
import torch.nn.functional as F

from . import data, paths
from .model import ENCODERS, TIERS, PersonNet, net_config


def dice_loss(logits, target):
    p = torch.sigmoid(logits)
    inter = (p * target).sum(dim=(1, 2, 3))
    union = p.sum(dim=(1, 2, 3)) + target.sum(dim=(1, 2, 3))
    return (1 - (2 * inter + 1) / (union + 1)).mean()


def loss_fn(logits, target):
    bce = F.binary_cross_entropy_with_logits(logits, target)
    return bce + 0.5 * dice_loss(logits, target), bce


class Validator:
    """IoU on the validation photos at both tensor sizes (tensor grid)."""

    def __init__(self):
        index = json.load(open(paths.INDEX))
        self.items = []
        for i in index["val"]:
            img = cv2.cvtColor(cv2.imread(paths.photo(i)), cv2.COLOR_BGR2RGB)
            gt = cv2.imread(paths.mask(i), cv2.IMREAD_GRAYSCALE)
            self.items.append((img, gt))

    @torch.no_grad()
    def __call__(self, model):
        model.eval()
        out = {}
        for h, w in data.SIZES:
            ious = []
            xs = [data.stretch(img, h, w) for img, _ in self.items]
            x = torch.from_numpy(np.stack(xs)).permute(0, 3, 1, 2).float() / 255.0
            x = x.to(memory_format=torch.channels_last)
            probs = []
            for k in range(0, len(xs), 25):
                probs.append(torch.sigmoid(model(x[k:k + 25])))
            p = torch.cat(probs)[:, 0].numpy()
            for (img, gt), pk in zip(self.items, p):
                m = cv2.resize(pk, (gt.shape[1], gt.shape[0]), interpolation=cv2.INTER_LINEAR) > 0.5
                g = gt > 127
                ious.append((m & g).sum() / max((m | g).sum(), 1))
            out["%dx%d" % (w, h)] = float(np.mean(ious))
        model.train()
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--tier", choices=sorted(TIERS), default="fast")
    ap.add_argument("--encoder", choices=sorted(ENCODERS),
                    help="another encoder than the tier's (e.g. a factored one, from refactor.py)")
    ap.add_argument("--pairs", type=int, default=4, help="still-view pairs per batch")
    ap.add_argument("--targets", choices=paths.TEACHERS, default="deeplab",
                    help="whose soft masks label the photos (prepare --teacher)")
    ap.add_argument("--decoys", action="store_true",
                    help="more person-free frames, and pasted objects that are not people")
    ap.add_argument("--negatives", type=float,
                    help="share of person-free frames (default 0.2 with --decoys, else 0.12)")
    ap.add_argument("--hard-negatives",
                    help="file of person-free photos (compare --mine) that half the person-free frames come from")
    ap.add_argument("--scenes", type=float, default=0.0,
                    help="share of backgrounds drawn from empty clip scenes (python -m velmora_train.scenes)")
    ap.add_argument("--small", type=float,
                    help="share of composites made of small, distant people (default 0.3)")
    ap.add_argument("--backlit", type=float, default=0.0,
                    help="share of composites whose people are dark silhouettes before a bright background")
    ap.add_argument("--still-jpeg", action="store_true",
                    help="compress both frames of each still-view pair, each at its own quality")
    ap.add_argument("--init", help="start from this checkpoint's averaged weights (a fine-tune)")
    ap.add_argument("--consistency", type=float, default=1.0, help="weight of the still-view loss")
    ap.add_argument("--steps", type=int, required=True)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=2e-3, help="decoder; the encoder gets a third")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--val-every", type=int, default=500)
    args = ap.parse_args()

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    run = os.path.join(paths.RUNS, args.name)
    os.makedirs(run, exist_ok=True)
    log = open(os.path.join(run, "log.txt"), "a")

    def say(msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()

    model = PersonNet(**net_config(vars(args)))
    if args.init:
        model.load_state_dict(torch.load(args.init, map_location="cpu")["ema"])
    else:
        model.encoder.load_pretrained()  # overwritten by the checkpoint on a resume
    ema = copy.deepcopy(model)
    for p in ema.parameters():
        p.requires_grad_(False)
    # The pretrained encoder moves more slowly than the new decoder.
    encoder = [p for n, p in model.named_parameters() if n.startswith("encoder.")]
    decoder = [p for n, p in model.named_parameters() if not n.startswith("encoder.")]
    opt = torch.optim.AdamW([{"params": encoder, "scale": 1 / 3}, {"params": decoder, "scale": 1.0}],
                            lr=args.lr, weight_decay=1e-4)
    step, best, elapsed = 0, -1.0, 0.0
    last = os.path.join(run, "last.pt")
    if os.path.exists(last):
        ck = torch.load(last)
        model.load_state_dict(ck["model"])
        ema.load_state_dict(ck["ema"])
        opt.load_state_dict(ck["opt"])
        step, best, elapsed = ck["step"], ck["best"], ck.get("elapsed", 0.0)
        say("resumed at step %d (best %.4f) with %s" % (step, best, json.dumps(vars(args))))
    else:
        say("start %s" % json.dumps(vars(args)))

    def lr_at(s):
        warm = 200
        if s < warm:
            return args.lr * (s + 1) / warm
        return args.lr * 0.5 * (1 + math.cos(math.pi * min(1.0, (s - warm) / max(1, args.steps - warm))))

    def save(path):
        tmp = path + ".tmp"
        torch.save({"model": model.state_dict(), "ema": ema.state_dict(), "opt": opt.state_dict(),
                    "step": step, "best": best, "elapsed": elapsed, "args": vars(args)}, tmp)
        os.replace(tmp, path)

    validator = Validator()
    loader = torch.utils.data.DataLoader(
        data.TrainSet(args.batch, args.seed, start_step=step, pairs=args.pairs, source=args.targets,
                      decoys=args.decoys, negatives=args.negatives, still_jpeg=args.still_jpeg,
                      hard_negatives=args.hard_negatives, scene_share=args.scenes, small=args.small,
                      backlit=args.backlit),
        batch_size=None,
        num_workers=args.workers, prefetch_factor=4, persistent_workers=False)
    # Channels-last runs the depthwise layers an order of magnitude faster
    # on the CPU.
    model = model.to(memory_format=torch.channels_last)
    ema = ema.to(memory_format=torch.channels_last)
    model.train()
    t0 = time.time()
    run_loss = run_bce = 0.0
    n = 0
    for s, x, t in loader:
        if step >= args.steps:
            break
        for g in opt.param_groups:
            g["lr"] = lr_at(step) * g["scale"]
        logits = model(x.to(memory_format=torch.channels_last))
        loss, bce = loss_fn(logits, t)
        if args.pairs:
            p = torch.sigmoid(logits)
            loss = loss + args.consistency * ((p[:args.pairs] - p[-args.pairs:]) ** 2).mean()
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        decay = min(0.999, (1 + step) / (10 + step))
        with torch.no_grad():
            for pe, pm in zip(ema.state_dict().values(), model.state_dict().values()):
                if pe.dtype.is_floating_point:
                    pe.mul_(decay).add_(pm.detach(), alpha=1 - decay)
                else:
                    pe.copy_(pm)
        step += 1
        run_loss += loss.item()
        run_bce += bce.item()
        n += 1
        if step % 50 == 0:
            now = time.time()
            elapsed += now - t0
            t0 = now
            say("step %d loss %.4f bce %.4f lr %.5f elapsed %.0fs (%.2f s/step)" % (
                step, run_loss / n, run_bce / n, lr_at(step), elapsed, elapsed / max(step, 1)))
            run_loss = run_bce = 0.0
            n = 0
        if step % 200 == 0 or step == args.steps:
            save(last)
        if step % args.val_every == 0 or step == args.steps:
            v = validator(ema)
            score = float(np.mean(list(v.values())))
            say("val step %d ema %s mean %.4f" % (step, json.dumps(v), score))
            if score > best:
                best = score
                torch.save({"ema": ema.state_dict(), "step": step, "val": v, "args": vars(args)},
                           os.path.join(run, "best.pt"))
            save(last)
    now = time.time()
    elapsed += now - t0
    save(last)
    say("done step %d best val %.4f elapsed %.0fs" % (step, best, elapsed))


if __name__ == "__main__":
    main()
