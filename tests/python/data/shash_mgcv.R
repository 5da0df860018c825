# Reference numbers for test_shash_reference.py: a sinh-arcsinh location-scale model simulated
# here and fitted by mgcv 1.8-41. Run from this folder: Rscript shash_mgcv.R
suppressMessages(library(mgcv))
set.seed(18)
n <- 2000
x0 <- runif(n)
x1 <- runif(n)
mu <- sin(2 * pi * x0) + 0.5 * x0
sigma <- 0.4 * exp(0.9 * x1 - 0.4)
eps <- 0.4
delta <- 1.25
y <- mu + delta * sigma * sinh((asinh(rnorm(n)) + eps) / delta)
d <- data.frame(x0 = x0, x1 = x1, y = y)
# Every double written so that it reads back exactly.
exact <- function(df) as.data.frame(lapply(df, function(v) sprintf("%.17g", v)))
write.csv(exact(d), "shash_data.csv", row.names = FALSE, quote = FALSE)

fit <- gam(list(y ~ s(x0, bs = "cr", k = 10), ~ s(x1, bs = "cr", k = 10), ~ 1, ~ 1),
           family = shash(), method = "REML", data = d)
stopifnot(fit$outer.info$conv == "full convergence")
grid <- data.frame(x0 = seq(0.02, 0.98, length = 25), x1 = seq(0.02, 0.98, length = 25))
p <- predict(fit, grid, type = "response")
out <- data.frame(t = grid$x0, mu = p[, 1], sigma = exp(p[, 2]), eps = p[, 3], delta = exp(p[, 4]),
                  edf_total = sum(fit$edf), rho_mu = log(fit$sp[1]), rho_tau = log(fit$sp[2]))
write.csv(exact(out), "shash_mgcv.csv", row.names = FALSE, quote = FALSE)
