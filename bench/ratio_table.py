"""Per-round figures of two measurements with their ratio, then the median
ratio of each figure: the table the benchmark scripts print."""
import statistics


def report(rounds, measure, figures, names, targets=None):
    """measure(round) gives two dicts of figures (first, second); the ratio is
    first / second. names: the headers of the figure, first, second and ratio
    columns. targets: an optional target ratio per figure."""
    figure, first_name, second_name, ratio_name = names
    print(f"{'round':6} {figure:15} {first_name:>15} {second_name:>15} {ratio_name:>13}")
    ratios = {name: [] for name in figures}
    for round in range(1, rounds + 1):
        first, second = measure(round)
        for name in figures:
            ratio = first[name] / second[name]
            ratios[name].append(ratio)
            print(f"{round:<6} {name:15} {first[name]:15.2f} {second[name]:15.2f} {ratio:13.3f}")
    print()
    print(f"{figure:15} {'median ' + ratio_name:>20}" + (f" {'target':>7}" if targets else ""))
    for name in figures:
        print(f"{name:15} {statistics.median(ratios[name]):20.3f}" + (f" {targets[name]:7.2f}" if targets else ""))
