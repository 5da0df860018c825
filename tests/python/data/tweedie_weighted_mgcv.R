# Reference numbers for test_tweedie_with_prior_weights: the yw column of shape_families.csv with
# the weights 0.5, 1, 1.5, 2, 2.5 in turn, fitted by mgcv 1.8-41. Run from this folder:
# Rscript tweedie_weighted_mgcv.R
suppressMessages(library(mgcv))
d <- read.csv("shape_families.csv")
d$w <- 0.5 + ((seq_len(nrow(d)) - 1) %% 5) / 2
g <- gam(yw ~ s(x0, bs = "cr", k = 10) + s(x1, bs = "cr", k = 10), data = d, family = tw(),
         weights = w, method = "REML")
stopifnot(g$outer.info$conv == "full convergence")
new <- data.frame(x0 = c(0.1, 0.4, 0.8), x1 = c(0.2, 0.5, 0.9))
pr <- predict(g, new, se.fit = TRUE)
num <- function(v) paste0("[", paste(sprintf("%.15g", v), collapse = ", "), "]")
edf <- sapply(g$smooth, function(s) sum(g$edf[s$first.para:s$last.para]))
writeLines(c("{",
             paste0('  "p": ', sprintf("%.15g", g$family$getTheta(TRUE)), ","),
             paste0('  "scale": ', sprintf("%.15g", g$sig2), ","),
             paste0('  "log_sp": ', num(log(g$sp)), ","),
             paste0('  "edf": ', num(edf), ","),
             paste0('  "new_x": [[0.1, 0.2], [0.4, 0.5], [0.8, 0.9]],'),
             paste0('  "fit": ', num(pr$fit), ","),
             paste0('  "se": ', num(pr$se.fit)),
             "}"), "tweedie_weighted_mgcv.json")
