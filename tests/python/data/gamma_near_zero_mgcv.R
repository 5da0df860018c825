# Reference numbers for test_gamma_inverse_link_with_responses_near_zero: gamma_near_zero.csv (a
# Gamma response of shape 0.1, so that many values lie far below their means, down to 1e-18, and a
# five-level factor x2) fitted by mgcv 1.8-41 with the inverse link.
# Run from this folder: Rscript gamma_near_zero_mgcv.R
suppressMessages(library(mgcv))
d <- read.csv("gamma_near_zero.csv")
d$x2 <- factor(d$x2)
new <- data.frame(x0 = c(0.1, 0.4, 0.8), x1 = c(0.2, 0.5, 0.9), x2 = factor(c(0, 2, 4), levels = levels(d$x2)))
num <- function(v) paste0("[", paste(sprintf("%.15g", v), collapse = ", "), "]")
g <- suppressWarnings(gam(y ~ s(x0, bs = "cr", k = 10) + s(x1, bs = "cr", k = 5) + s(x2, bs = "re"), data = d,
                          family = Gamma(), method = "REML"))
stopifnot(g$outer.info$conv == "full convergence")
edf <- sapply(g$smooth, function(s) sum(g$edf[s$first.para:s$last.para]))
writeLines(c("{",
             '  "new_x": [[0.1, 0.2, 0], [0.4, 0.5, 2], [0.8, 0.9, 4]],',
             paste0('  "reml": ', sprintf("%.15g", g$gcv.ubre), ","),
             paste0('  "log_sp": ', num(log(g$sp)), ","),
             paste0('  "edf": ', num(edf), ","),
             paste0('  "fit": ', num(predict(g, new))),
             "}"), "gamma_near_zero_mgcv.json")
